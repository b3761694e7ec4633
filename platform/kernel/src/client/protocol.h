// Wire records between the device client (in each process's Win32 layer) and the
// device host, over one SOCK_SEQPACKET connection per open handle (plus short
// connections for listings and control). Little-endian, laid out by offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::devwire {

inline constexpr const char* kSocketName = "devhost.sock";
// Largest message; bigger buffers travel in a memfd passed with the request.
inline constexpr uint32_t kMaxMessage = 64 * 1024;
// Bound on any one buffer of a request.
inline constexpr uint64_t kMaxBuffer = uint64_t(1) << 31;

enum MessageType : uint32_t {
  kOpen = 1,          // OpenMsg + UTF-16 path           -> OpenReply
  kRequest = 2,       // RequestMsg + inline bytes (+fd) -> Completion (when the driver completes)
  kCancel = 3,        // CancelMsg
  kList = 4,          // ListMsg                         -> ListReply + {u32 chars, UTF-16}...
  kControl = 5,       // ControlMsg + UTF-8 command      -> ControlReply + UTF-8 text
  kRetire = 6,        // RetireMsg: the client released a region it lent
  kReplyChannel = 7,  // ReplyChannelMsg + fd: the connection's reply channel, sent once
  kOpenReply = 101,
  kCompletion = 102,
  kPending = 103,
  kListReply = 104,
  kControlReply = 105,
  kCleanedUp = 106,  // CleanedUpMsg: the stream ended, but the driver keeps a request
};

struct OpenMsg {
  uint32_t type;
  uint32_t access;
  uint32_t share;
  uint32_t flags;
  uint32_t pathChars;
  uint32_t pid;
  // The program's mark among the holders of named objects (NamedObjectProgram),
  // by which the host knows it among the holders of its drivers' events from any
  // PID namespace.
  uint64_t program;
};
static_assert(sizeof(OpenMsg) == 32);

// The host closes a connection once the driver has closed its file; when a request
// the driver keeps holds the close back, this tells the client not to wait for it.
struct CleanedUpMsg {
  uint32_t type;
  uint32_t reserved;
};
static_assert(sizeof(CleanedUpMsg) == 8);

struct OpenReply {
  uint32_t type;
  int32_t status;
};
static_assert(sizeof(OpenReply) == 8);

enum Major : uint32_t { kRead = 3, kWrite = 4, kDeviceControl = 14 };

// Where the request's buffers are.
enum BufferKind : uint32_t {
  kInline = 0,  // input follows the record; output returns in the completion
  kRegion = 1,  // output is [offset, offset + outLength) of a VirtualAlloc region;
                // its memfd comes with the request the first time the region is used
  kBounce = 2,  // a memfd of the request: input at 0, output at bounceOutOffset
};
// Every memfd lent to the host (regions and bounce memory) is sealed against
// shrinking, so pages the host maps can never be cut from under it; the host
// refuses any other descriptor.

struct RequestMsg {
  uint32_t type;
  uint32_t major;
  uint64_t id;
  uint32_t code;
  uint32_t kind;
  uint64_t inLength;
  uint64_t outLength;
  uint64_t regionId;      // kRegion: identity of the region, never reused by the client
  uint64_t regionSize;    // kRegion: size of the memfd; kBounce: size of the memfd
  uint64_t regionOffset;  // kRegion: offset of the output; kBounce: offset of the output
  uint32_t hasFd;
  uint32_t flags;  // RequestFlags
};
static_assert(sizeof(RequestMsg) == 72 && offsetof(RequestMsg, regionId) == 40);

enum RequestFlags : uint32_t {
  // Its sender waits on the reply channel until the driver has completed or kept
  // the request: the host answers there with the Completion when the driver
  // completed it before its dispatch returned, else with a PendingMsg (and the
  // Completion comes on the connection when the driver completes it). Without a
  // reply channel the flag means nothing.
  kAnswerOnReplyChannel = 1,
};

// A SOCK_SEQPACKET socket of the client's, passed with the message, on which the
// host answers requests that ask for it; only one thread of the client reads it, so
// no reply there can reach another waiter or wake the connection's reader.
struct ReplyChannelMsg {
  uint32_t type;
  uint32_t reserved;
};
static_assert(sizeof(ReplyChannelMsg) == 8);

struct PendingMsg {
  uint32_t type;
  uint32_t reserved;
  uint64_t id;
};
static_assert(sizeof(PendingMsg) == 16);
// Inline bytes of a request: what the message holds after its header.
inline constexpr uint32_t kMaxInline = kMaxMessage - sizeof(RequestMsg);

// The host drops its mapping of the region (requests still using it keep it).
struct RetireMsg {
  uint32_t type;
  uint32_t reserved;
  uint64_t regionId;
};
static_assert(sizeof(RetireMsg) == 16);

struct CancelMsg {
  uint32_t type;
  uint32_t reserved;
  uint64_t id;
};
static_assert(sizeof(CancelMsg) == 16);

struct Completion {
  uint32_t type;
  int32_t status;
  uint64_t id;
  uint64_t information;
  uint32_t dataLength;  // inline output bytes that follow
  uint32_t flags;       // CompletionFlags
};
static_assert(sizeof(Completion) == 32);

enum CompletionFlags : uint32_t {
  // The request lent its region's memfd and the host could not take it: the region is
  // not the host's, and the next request that uses it lends it again. Until then the
  // host refuses the region's requests with the same resource error.
  kRegionNotTaken = 1,
};

struct ListMsg {
  uint32_t type;
  uint32_t reserved;
  uint8_t guid[16];
};
static_assert(sizeof(ListMsg) == 24);

struct ListReply {
  uint32_t type;
  uint32_t count;
};
static_assert(sizeof(ListReply) == 8);

struct ControlMsg {
  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(ControlMsg) == 8);

}  // namespace tv::devwire
