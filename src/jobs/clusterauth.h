#pragma once

// The shared-secret handshake that opens every bus link while
// cluster-secret is set. Before any bus message crosses a new link, each
// side proves that it knows the secret without sending it, the side that
// connected first:
//
//   initiator (outbound link)             responder (accepted link)
//   HELLO     nonce_i            ---->
//                                <----    CHALLENGE nonce_r
//   PROOF     mac_i              ---->
//                                <----    ACCEPT    mac_r   (only if mac_i checks)
//
//   key   = scrypt(secret, salt = label, N = 2^17, r = 8, p = 1), 32 bytes
//   mac_i = HMAC-SHA256(key, label || 'I' || nonce_i || nonce_r)
//   mac_r = HMAC-SHA256(key, label || 'R' || nonce_i || nonce_r)
//
// A stranger that connects gets only a random nonce before it must prove
// the secret itself: nothing it could test guesses against offline. A MAC
// is sent only by a side that connected to an address it was given (its
// operator's CLUSTER MEET or a member's gossip), or to a peer that proved
// the secret already; and even a captured MAC costs one scrypt run, about
// 0.3 s and 128 MiB, per guessed secret. The key is derived once for each
// secret value and kept, not once per link.
//
// Both nonces are fresh random bytes of the side that sends them, so a
// recorded proof is worthless on any other link, and the direction byte
// keeps one side's proof from being reflected back as the other's. Neither
// side processes bus messages, or sends its own, before the peer's proof
// checks out. MACs are compared in constant time.
//
// Frame layout, every integer big-endian:
//   sig "TxkA" (4) | totlen (4) | ver (2) | type (2) | payload (32)
// The signature differs from the bus signature in its last byte, so a node
// without a secret closes a link that opens with a frame ("bad signature"),
// and a node with one closes a link that opens with a bus message.
//
// Two layers: the pure state machine of one side (clusterAuth, no sockets,
// no clock, key and nonces given by the caller, so tests and fuzzing drive
// it byte by byte), and the link glue that runs it on bus links, holds their
// output until the link is authenticated, closes links that fail or take too
// long, and counts and logs the failures. Main thread only.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytereader.h"
#include "sds.h"
#include "util.h"

struct clusterLink;

// ---------------------------------------------------------------------------
// Frames.

inline constexpr unsigned char CLUSTERAUTH_SIG[4] = {'T', 'x', 'k', 'A'};
// Version 1 answered a HELLO with a MAC; nodes of that version and this
// one refuse each other's frames.
inline constexpr uint16_t CLUSTERAUTH_VER = 2;
inline constexpr size_t CLUSTERAUTH_HDR_SIZE = 12;
inline constexpr size_t CLUSTERAUTH_NONCE_LEN = 32;
inline constexpr size_t CLUSTERAUTH_MAC_LEN = 32;
inline constexpr size_t CLUSTERAUTH_KEY_LEN = 32;
// The longest secret accepted, as for the client password.
inline constexpr size_t CLUSTERAUTH_SECRET_MAX_LEN = 512;

enum : uint16_t {
    CLUSTERAUTH_HELLO = 1,     // payload: the initiator's nonce
    CLUSTERAUTH_CHALLENGE = 2, // payload: the responder's nonce
    CLUSTERAUTH_PROOF = 3,     // payload: the initiator's MAC
    CLUSTERAUTH_ACCEPT = 4,    // payload: the responder's MAC
};

// Every frame is a header and one 32-byte nonce or MAC.
inline constexpr size_t CLUSTERAUTH_FRAME_LEN = CLUSTERAUTH_HDR_SIZE + CLUSTERAUTH_NONCE_LEN;
static_assert(CLUSTERAUTH_FRAME_LEN == 44 && CLUSTERAUTH_NONCE_LEN == CLUSTERAUTH_MAC_LEN);

// One decoded frame. Fields the type does not carry are zero.
struct clusterAuthFrame {
    uint16_t type;                              // CLUSTERAUTH_HELLO, ...
    unsigned char nonce[CLUSTERAUTH_NONCE_LEN]; // HELLO, CHALLENGE
    unsigned char mac[CLUSTERAUTH_MAC_LEN];     // PROOF, ACCEPT
};

// The exact length of a frame of this type; 0 for an unknown type.
[[nodiscard]] size_t clusterAuthFrameLength(uint16_t type);

// Appends the frame, exactly clusterAuthFrameLength(f->type) bytes.
// REQUIRES: f->type is a known type.
[[nodiscard]] sds clusterAuthEncodeFrame(sds out, const clusterAuthFrame &f);

enum : uint8_t {
    CLUSTERAUTH_FRAME_OK = 0,   // *f holds a frame of *framelen bytes
    CLUSTERAUTH_FRAME_MORE = 1, // a valid start: more bytes are needed
    CLUSTERAUTH_FRAME_BAD = 2,  // not a frame; err says which field
};

// Decodes the frame at the start of in. Rejects as soon as the bytes seen
// cannot start a frame: a signature byte that differs, a version other than
// 2, an unknown type, a totlen other than the type's length. Never reads
// past in and never needs more than CLUSTERAUTH_FRAME_LEN bytes.
[[nodiscard]] int clusterAuthDecodeFrame(std::span<const unsigned char> in, clusterAuthFrame *f, size_t *framelen,
                                         decodeError *err);

// The link key of a secret: scrypt with the parameters above, slow on
// purpose, so each guess at a captured MAC costs as much. False when the
// library cannot run it (no memory).
[[nodiscard]] bool clusterAuthDeriveKey(std::span<const unsigned char> secret,
                                        unsigned char key[CLUSTERAUTH_KEY_LEN]);

// HMAC-SHA256(key, label || direction || nonce_i || nonce_r), with
// direction 'I' for the initiator's proof and 'R' for the responder's.
void clusterAuthMac(std::span<const unsigned char> key, char direction,
                    const unsigned char nonce_i[CLUSTERAUTH_NONCE_LEN],
                    const unsigned char nonce_r[CLUSTERAUTH_NONCE_LEN], unsigned char out[CLUSTERAUTH_MAC_LEN]);

// ---------------------------------------------------------------------------
// The state machine of one side.

enum : uint8_t { CLUSTERAUTH_INITIATOR = 0, CLUSTERAUTH_RESPONDER = 1 };

enum : uint8_t {
    CLUSTERAUTH_WAIT_HELLO = 0,     // responder, before anything arrived
    CLUSTERAUTH_WAIT_CHALLENGE = 1, // initiator, HELLO sent
    CLUSTERAUTH_WAIT_PROOF = 2,     // responder, CHALLENGE sent
    CLUSTERAUTH_WAIT_ACCEPT = 3,    // initiator, PROOF sent
    CLUSTERAUTH_DONE = 4,           // the peer proved the secret
    CLUSTERAUTH_FAILED = 5,         // for good; `failure` says why
};

// One side of one handshake. Owns a copy of the key, wiped when freed.
struct clusterAuth {
    uint8_t role;                                     // CLUSTERAUTH_INITIATOR or _RESPONDER
    uint8_t state;                                    // CLUSTERAUTH_WAIT_* / DONE / FAILED
    sds key;                                          // the key of both MACs
    unsigned char nonce_i[CLUSTERAUTH_NONCE_LEN];     // initiator's nonce
    unsigned char nonce_r[CLUSTERAUTH_NONCE_LEN];     // responder's nonce
    const char *failure;                              // static text once FAILED, else null
};

// A new side in its first state. key is the link key (clusterAuthDeriveKey
// of the secret; the machine takes any non-empty bytes), nonce this side's
// fresh random nonce.
// REQUIRES: key is not empty and at most CLUSTERAUTH_SECRET_MAX_LEN bytes.
[[nodiscard]] clusterAuth *clusterAuthCreate(uint8_t role, std::span<const unsigned char> key,
                                             const unsigned char nonce[CLUSTERAUTH_NONCE_LEN]);
// Wipes the key and nonces and frees. Null is ignored.
void clusterAuthFree(clusterAuth *a);

// The initiator's opening frame (HELLO); the responder appends nothing.
[[nodiscard]] sds clusterAuthStart(const clusterAuth *a, sds out);

// Feeds bytes received from the peer, which may end anywhere inside a
// frame. Whole frames are consumed and answered (answers appended to *out);
// a partial frame at the end is left for the next call with more bytes
// behind it. Returns the bytes consumed. Once the state is DONE, the bytes
// after the consumed ones are the peer's bus messages and are not looked at;
// once FAILED, nothing more is consumed. A frame that is bad, of the wrong
// type for the state, or whose MAC does not check fails the side.
[[nodiscard]] size_t clusterAuthFeed(clusterAuth *a, std::span<const unsigned char> in, sds *out);

// ---------------------------------------------------------------------------
// Bus links.

// Whether new links run the handshake: true while cluster-secret is set.
[[nodiscard]] bool clusterAuthEnabled();

// Derives and keeps the link key of the cluster-secret now set (or drops
// the kept one when none is), so the slow derivation runs when the secret
// is set, not when a link opens. Links derive it themselves if the secret
// changed without this call.
void clusterAuthPrepareKey();

// Why the bus must take no peer at all, or null when it may open. A node
// whose clients need a password (requirepass), or which other hosts reach
// (a bind address that is not loopback, or protected mode off with no bind
// address), admits a peer only on proof of membership: without
// cluster-secret or tls-cluster it accepts no bus link and opens none.
// A loopback-only node without a password stays open to local peers.
[[nodiscard]] const char *clusterAuthBusClosedReason();

// Logs, in one line, each change of the bus between open and closed (and
// the reason when it closes); the first call logs only a closed bus.
// Called at start and by clusterCron. Returns true while the bus is closed.
bool clusterAuthBusClosedCheck();
// The result of the last clusterAuthBusClosedCheck, for the read path.
[[nodiscard]] bool clusterAuthBusClosed();

// Starts the handshake on a link just connected (outbound) or accepted
// (inbound) when a secret is set; does nothing otherwise. Call before the
// first message is sent on the link. The link takes the key of the secret
// in force now: changing it later affects only newer links.
void clusterAuthLinkStart(clusterLink *link, bool outbound);

// True while the link's handshake has not succeeded: nothing may be
// processed from it, and its messages are held.
[[nodiscard]] bool clusterAuthLinkPending(const clusterLink *link);

// Takes a message sent on a pending link and holds it until the handshake
// succeeds, then it leaves in order behind the handshake. False (and the
// message is not taken) when the link is not pending.
[[nodiscard]] bool clusterAuthLinkHold(clusterLink *link, const unsigned char *msg, size_t len);

enum : uint8_t {
    CLUSTERAUTH_LINK_CLOSED = 0, // the handshake failed: the link was freed
    CLUSTERAUTH_LINK_WAIT = 1,   // more bytes are needed; keep the rest
    CLUSTERAUTH_LINK_OPEN = 2,   // authenticated: bus messages follow
};

// Feeds the bytes read at the start of the link's receive buffer to its
// handshake. *consumed is set to the bytes it used; with LINK_OPEN the bytes
// after them are bus messages. REQUIRES: clusterAuthLinkPending(link).
[[nodiscard]] int clusterAuthLinkInput(clusterLink *link, std::span<const unsigned char> in, size_t *consumed);

// A pending link that met a read or write error or the peer's close: counted
// and logged as a failure (a peer without the secret, or with another one,
// closes the link). Call before freeing the link.
void clusterAuthLinkIOError(clusterLink *link);

// Releases the link's handshake state, if any. Called by freeClusterLink.
void clusterAuthLinkFree(clusterLink *link);

// Closes pending links whose handshake has run longer than
// max(cluster-node-timeout, 1000) ms. Called by clusterCron.
void clusterAuthCron(mstime_t now);

// Links closed because their handshake failed, since start-up.
[[nodiscard]] long long clusterAuthFailures();
