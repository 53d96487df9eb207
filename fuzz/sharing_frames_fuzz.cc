// Fuzzes the sharing server's handling of client frames: a run of frames from
// a few clients, at moving times, through the request assembler, and every
// frame as a possible device answer to every request made.
//
// Input: records of [client (low 2 bits) | time step (upper 6 bits, in 100 ms)]
// [size] [size bytes]; a record cut short ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/sharing_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gv::sharing::RequestAssembler assembler;
  std::vector<gv::sharing::Request> requests;
  u64 now = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    const u8 head = data[at];
    const size_t length = data[at + 1];
    at += 2;
    if (length > size - at) break;
    const std::string identity(1, static_cast<char>('A' + (head & 3)));
    now += static_cast<u64>(head >> 2) * 100;
    const size_t before = requests.size();
    const gv::sharing::FeedResult fed =
        assembler.Feed(identity, data + at, length, now, &requests);
    gv::sharing::Frame frame;
    const bool parsed = gv::sharing::ParseClientFrame(data + at, length, &frame);
    // A frame that is no packet is always dropped (so are stray chunks and
    // sets too long), and a dropped or blocked frame makes no request.
    if (!parsed && !fed.bad) abort();
    if ((fed.bad || fed.blocked) && requests.size() != before) abort();
    for (size_t i = before; i < requests.size(); ++i) {
      const gv::sharing::Request& r = requests[i];
      if (r.identity != identity || r.packets.empty()) abort();
      for (const gv::sharing::Frame& p : r.packets) {
        if (p.length > TPACKET_MAX_DATA || p.Bytes().size() != p.length + 2u) abort();
      }
    }
    // Every frame is also a packet the device might send.
    if (parsed) {
      const tPacket packet = frame.AsPacket();
      for (size_t i = requests.size() > 8 ? requests.size() - 8 : 0; i < requests.size(); ++i) {
        (void)gv::sharing::IsReplyTo(requests[i].packets.back(), &packet);
      }
    }
    if (assembler.pooled() > 4) abort();  // at most one set per client
    if (assembler.pooled() > 0 && assembler.NextExpiry() <= now) abort();
    at += length;
  }
  return 0;
}
