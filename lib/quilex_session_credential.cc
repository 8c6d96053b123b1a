// SPDX-License-Identifier: MIT
// CREDENTIAL frames of a SPDY/3 client: the slot a SYN_STREAM names, and the
// CREDENTIAL frame queued ahead of it when its origin has none yet.
#include <stdlib.h>
#include <string.h>

#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_session.h"

// ---------------------------------------------------------------------------
// Client certificates (SPDY/3): CREDENTIAL frames ahead of SYN_STREAMs

namespace {

// A CREDENTIAL payload is 2 (slot) + 4 (proof length) + proof, then 4 +
// length per certificate, and must fit the 24-bit length field.  The sizes
// the application's callbacks report are checked against this room as they
// come, so no size computation can overflow and no frame is built that
// cannot be written.
constexpr size_t kCredentialFixedLength = 6;
constexpr size_t kCredentialCertHeadLength = 4;
constexpr size_t kCredentialMaxPayload = QUILEX_MAX_FRAME_PAYLOAD_LENGTH;
// Even empty certificates take 4 bytes each: more than this many can never
// fit, whatever their lengths.
constexpr size_t kCredentialMaxCerts =
    (kCredentialMaxPayload - kCredentialFixedLength) / kCredentialCertHeadLength;

// What a credential build owns until the CREDENTIAL record takes it.
struct CredentialParts {
  quilex::internal::ItemPtr item;
  quilex_origin *origin = nullptr;
  quilex_blob proof = {nullptr, 0};
  quilex_blob *certs = nullptr;
  size_t ncerts = 0;

  CredentialParts() = default;
  CredentialParts(const CredentialParts &) = delete;
  CredentialParts &operator=(const CredentialParts &) = delete;
  ~CredentialParts() {
    for (size_t i = 0; i < ncerts; ++i) free(certs[i].data);
    free(certs);
    free(proof.data);
    free(origin);
  }
};

// Asks a two-call callback for its length, then lets it fill a buffer of
// exactly that length.  0 with the blob filled, QUILEX_ERR_CALLBACK_FAILURE
// for a negative length or one beyond *room (which is reduced by the
// length), QUILEX_ERR_NO_MEMORY.
template <typename Call>
int fetch_blob(quilex_blob *blob, size_t *room, Call call) {
  ssize_t length = call(nullptr, 0);
  if (length < 0 || static_cast<size_t>(length) > *room) {
    return QUILEX_ERR_CALLBACK_FAILURE;
  }
  auto size = static_cast<size_t>(length);
  // Never malloc(0): an empty blob must not look like a failed allocation.
  blob->data = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!blob->data) return QUILEX_ERR_NO_MEMORY;
  blob->length = size;
  call(blob->data, size);
  *room -= size;
  return 0;
}

}  // namespace

int quilex_session_prep_credential(quilex_session *session,
                                   quilex_syn_stream *syn_stream) {
  const quilex_session_callbacks &cb = session->callbacks;
  if (session->cert_vector.size == 0 || !cb.get_credential_proof_callback ||
      !cb.get_credential_cert_count_callback || !cb.get_credential_cert_callback) {
    return 0;
  }
  // The callbacks see a temporary origin, valid during their call only.
  quilex_origin origin;
  if (quilex_frame_nv_set_origin(syn_stream->nv, &origin) != 0) return 0;
  size_t found = quilex_client_cert_vector_find(&session->cert_vector, &origin);
  if (found) return static_cast<int>(found);

  ssize_t count =
      cb.get_credential_cert_count_callback(session, &origin, session->user_data);
  // No certificate for this origin: nothing is recorded, so the question is
  // asked again for its next SYN_STREAM.
  if (count <= 0) return 0;
  if (static_cast<size_t>(count) > kCredentialMaxCerts) {
    return QUILEX_ERR_CALLBACK_FAILURE;
  }
  auto ncerts = static_cast<size_t>(count);

  CredentialParts parts;
  parts.item = quilex::internal::new_item(quilex::internal::ItemKind::kControl);
  parts.origin = static_cast<quilex_origin *>(malloc(sizeof(quilex_origin)));
  if (!parts.item || !parts.origin) return QUILEX_ERR_NO_MEMORY;
  *parts.origin = origin;

  // Room for the proof and the certificates' bytes once every certificate's
  // 4-byte length field is accounted for.
  size_t room = kCredentialMaxPayload - kCredentialFixedLength -
                ncerts * kCredentialCertHeadLength;
  int rv = fetch_blob(&parts.proof, &room, [&](uint8_t *buf, size_t len) {
    return cb.get_credential_proof_callback(session, &origin, buf, len,
                                            session->user_data);
  });
  if (rv != 0) return rv;

  parts.certs = static_cast<quilex_blob *>(calloc(ncerts, sizeof(quilex_blob)));
  if (!parts.certs) return QUILEX_ERR_NO_MEMORY;
  parts.ncerts = ncerts;  // zero-filled: releasing unfetched ones is safe
  for (size_t i = 0; i < ncerts; ++i) {
    rv = fetch_blob(&parts.certs[i], &room, [&](uint8_t *buf, size_t len) {
      return cb.get_credential_cert_callback(session, &origin, i, buf, len,
                                             session->user_data);
    });
    if (rv != 0) return rv;
  }

  // Everything is at hand: only now does the origin take a slot, so a
  // failed build never leaves an origin in the vector that no CREDENTIAL
  // announced.  The slot reused is the one filled longest ago.
  size_t slot = quilex_client_cert_vector_put(&session->cert_vector,
                                              parts.origin);
  parts.origin = nullptr;
  quilex_frame_credential_init(&parts.item->frame.credential,
                               session->wire_version,
                               static_cast<uint16_t>(slot), &parts.proof,
                               parts.certs, ncerts);
  // The record owns proof and certificates from here on, and the queue the
  // item.
  parts.proof = {nullptr, 0};
  parts.certs = nullptr;
  parts.ncerts = 0;
  quilex::internal::queue_item(session, std::move(parts.item));
  return QUILEX_ERR_CREDENTIAL_QUEUED;
}

int quilex_session_set_initial_client_cert_origin(quilex_session *session,
                                                  const char *scheme,
                                                  const char *host,
                                                  uint16_t port) {
  if (!scheme || !host || strlen(scheme) > 255 || strlen(host) > 255) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  if (session->is_server || session->cert_vector.size == 0 ||
      session->cert_vector.last_slot != 0) {
    return QUILEX_ERR_INVALID_STATE;
  }
  auto *origin = static_cast<quilex_origin *>(malloc(sizeof(quilex_origin)));
  if (!origin) return QUILEX_ERR_NO_MEMORY;
  int rv = quilex_origin_set(origin, scheme, host, port);
  QUILEX_ASSERT(rv == 0);
  size_t slot = quilex_client_cert_vector_put(&session->cert_vector, origin);
  QUILEX_ASSERT(slot == 1);
  return 0;
}

const quilex_origin *quilex_session_get_client_cert_origin(
    quilex_session *session, size_t slot) {
  return quilex_client_cert_vector_get_origin(&session->cert_vector, slot);
}
