// SPDX-License-Identifier: MIT
/*
 * quilex_outbound_item: one frame waiting to be sent.
 *
 * Everything a session sends is first wrapped in an outbound item: what the
 * frame carries, what travels with it, and the two keys that order it among
 * the other queued items (priority, then age).  An item is one allocation
 * that holds its records by value, typed by its kind: a control frame (whose
 * record owns its header array, SETTINGS entries or CREDENTIAL blobs) or a
 * DATA record.  Whoever holds an item (the outbound queue, the session's
 * active slot or gather buffer, a stream's parked-DATA slot) owns it; an
 * ItemPtr owns one that is being built, and free_item() releases it.
 */
#ifndef QUILEX_OUTBOUND_ITEM_H
#define QUILEX_OUTBOUND_ITEM_H

#include <stdint.h>

#include <memory>

#include <quilex/quilex.h>

#include "quilex_frame.h"

struct quilex_stream;

namespace quilex::internal {

enum class ItemKind : uint8_t {
  kControl, /* frame holds a control frame record */
  kData     /* data holds a DATA record */
};

/* What travels with a SYN_STREAM or SYN_REPLY: the body that follows it once
 * it is written (a read_callback of NULL: none), and for a SYN_STREAM the
 * application's pointer for the stream it opens. */
struct FollowUp {
  quilex_data_provider body;
  void *stream_user_data;
};

}  // namespace quilex::internal

typedef struct quilex_outbound_item {
  /* What the item carries, by kind. */
  union {
    quilex_frame frame; /* kControl */
    quilex_data data;   /* kData */
  };
  union {
    /* kControl: SYN_STREAM and SYN_REPLY only; zero for the others. */
    quilex::internal::FollowUp follow;
    /* kData with writes_itself: the application's writer. */
    quilex_data_writer writer;
  };
  /* Order stamp from the session's counter; compared as signed 64 bits. */
  uint64_t sequence;
  /* Smaller is sent earlier; session frames use negative values.  Fixed
   * while the item is queued: it names the queue level the item sits on. */
  int32_t priority;
  quilex::internal::ItemKind kind;
  /* Nonzero for a frame the peer made this session queue (a PING answer,
   * an RST_STREAM answering the peer's error): the queue counts them so
   * that a peer which never reads cannot grow it without bound. */
  uint8_t peer_caused;
  /* kData only: nonzero when the application writes the payload itself
   * (quilex_data_writer, in writer). */
  uint8_t writes_itself;
  /* The engine's links, all zero in an item that is in no queue.
   * ob_prev/ob_next: the item's place in one level of the session's
   * outbound queue (quilex_ob_queue.h). */
  struct quilex_outbound_item *ob_prev;
  struct quilex_outbound_item *ob_next;
  /* DATA items only: the open stream the DATA belongs to, held so that the
   * send path never looks it up by ID per chunk, and the next DATA item of
   * the same stream.  The stream lists every item that points at it and
   * clears the pointers when it closes, so a non-NULL stream is always
   * open.  NULL for a stream that was not open when the DATA was queued
   * (it is looked up once when the item comes out) or has closed since. */
  struct quilex_stream *stream;
  struct quilex_outbound_item *stream_next;

  bool is_data() const { return kind == quilex::internal::ItemKind::kData; }
  /* The frame type of a control item. */
  uint16_t type() const { return frame.common.hd.type; }
} quilex_outbound_item;

/* Releases what the item's records own (a control frame's contents), not
 * the item record.  NULL is accepted. */
void quilex_outbound_item_free(quilex_outbound_item *item);

namespace quilex::internal {

/* The order of the session's queue: negative when a goes first.  Smaller
 * priority first, then the smaller (older) sequence. */
int compare_outbound_items(const void *a, const void *b);

/* A DATA item and the open stream it points at: the stream lists its items
 * (quilex_stream's data_items) so that closing it can clear their
 * pointers. */
void attach_to_stream(quilex_outbound_item *item, struct quilex_stream *stream);
/* Takes the item off its stream's list; nothing when it points at none. */
void detach_from_stream(quilex_outbound_item *item);
/* Forgets the stream in the DATA items that point at it, as it closes. */
void detach_stream_items(struct quilex_stream *stream);
/* Releases an item the session holds: its contents, its record, and its
 * place on its stream. */
void free_item(quilex_outbound_item *item);

struct ItemDeleter {
  void operator()(quilex_outbound_item *item) const { free_item(item); }
};
/* The one owner of an item while it is built, until the queue takes it. */
using ItemPtr = std::unique_ptr<quilex_outbound_item, ItemDeleter>;

/* A new item of the kind, all zero (no links, no stream, no follow-up), or
 * an empty pointer when memory is short.  The caller fills the record. */
[[nodiscard]] ItemPtr new_item(ItemKind kind);

}  // namespace quilex::internal

#endif /* QUILEX_OUTBOUND_ITEM_H */
