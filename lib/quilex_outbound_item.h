// SPDX-License-Identifier: MIT
/*
 * quilex_outbound_item: one frame waiting to be sent.
 *
 * Everything a session sends is first wrapped in an outbound item: the frame
 * record, the auxiliary data that travels with it, and the two keys that
 * order it among the other queued items (priority, then age).  Whoever holds
 * an item (one of the session's queues, the session's active slot or a
 * stream's parked-DATA slot) releases it with quilex_outbound_item_free() and
 * then frees the item record itself.
 */
#ifndef QUILEX_OUTBOUND_ITEM_H
#define QUILEX_OUTBOUND_ITEM_H

#include <stdint.h>

#include <quilex/quilex.h>

#include "quilex_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

struct quilex_stream;

/* Item categories. */
typedef enum {
  /* frame is a quilex_frame * */
  QUILEX_ITEM_CONTROL = 0,
  /* frame is a quilex_data * */
  QUILEX_ITEM_DATA = 1
} quilex_outbound_item_category;

/*
 * The aux record of every SYN_STREAM item.  data_provider is a heap copy of
 * the request body's provider (owned by the item), or NULL when the stream
 * has no body; stream_user_data is the application's pointer, handed to the
 * stream when the SYN_STREAM opens it.
 */
typedef struct {
  quilex_data_provider *data_provider;
  void *stream_user_data;
} quilex_syn_stream_aux;

/*
 * aux by frame: a quilex_syn_stream_aux for SYN_STREAM; a heap copy of the
 * body's quilex_data_provider (or NULL) for SYN_REPLY; NULL for the rest.
 */
typedef struct quilex_outbound_item {
  void *frame; /* owned: quilex_frame * or quilex_data * by category */
  void *aux;   /* owned, see above */
  /* Order stamp from the session's counter; compared as signed 64 bits. */
  uint64_t sequence;
  int category; /* quilex_outbound_item_category */
  /* Smaller is sent earlier; session frames use negative values.  Fixed
   * while the item is queued: it names the queue level the item sits on. */
  int32_t priority;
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
  /* Release of what frame and aux hold, fixed when the session builds the
   * item (item_release_for() below); NULL in a record filled by hand,
   * which is released by its frame type. */
  void (*release)(struct quilex_outbound_item *item);
  /* Nonzero for a frame the peer made this session queue (a PING answer,
   * an RST_STREAM answering the peer's error): the queue counts them so
   * that a peer which never reads cannot grow it without bound. */
  uint8_t peer_caused;
  /* DATA items only: nonzero when the application writes the payload
   * itself (quilex_data_writer); frame then points at a DataWriterRecord. */
  uint8_t writes_itself;
} quilex_outbound_item;

/* Releases what the item owns (frame record and its contents, aux and the
 * provider copy inside a SYN_STREAM aux), not the item record.  NULL is
 * accepted. */
void quilex_outbound_item_free(quilex_outbound_item *item);

#ifdef __cplusplus
}

namespace quilex::internal {

/* The order of both session queues: negative when a goes first.  Smaller
 * priority first, then the smaller (older) sequence. */
int compare_outbound_items(const void *a, const void *b);

/* The record of a DATA item whose payload the application writes itself:
 * the DATA record first, so that the item's frame points at both, then the
 * application's writer.  Released like any DATA record. */
struct DataWriterRecord {
  quilex_data data;
  quilex_data_writer writer;
};

inline quilex_data_writer *item_writer(quilex_outbound_item *item) {
  return &reinterpret_cast<DataWriterRecord *>(item->frame)->writer;
}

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

/* The release an item of this category and frame type needs; the session
 * fixes it in every item it builds. */
void (*item_release_for(const quilex_outbound_item *item))(
    quilex_outbound_item *);

}  // namespace quilex::internal

#endif /* __cplusplus */

#endif /* QUILEX_OUTBOUND_ITEM_H */
