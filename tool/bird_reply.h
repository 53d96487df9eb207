// Reads the update server's reply to a firmware request as it arrives: line 1
// must begin with "ok", line 2 is the base64 text of the firmware file, and
// the file is decoded while the text streams in, so the reply text is never
// held. The lines follow the reply rules of every server request: the body is
// cut at LF, empty lines (and lines of CRs only) vanish, and one CR ending a
// data line is not part of its value. Decoding is standard base64 (RFC 4648
// alphabet, "=" padding, "=" anywhere counts as zero bits). Not thread-safe;
// one object per reply.
#ifndef GRIDVAULT_TOOL_BIRD_REPLY_H
#define GRIDVAULT_TOOL_BIRD_REPLY_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gridvault/gv_defs.h"

class BirdReplyDecoder {
 public:
  enum class Status {
    kOk,         // line 1 began with "ok"; file() holds line 2 decoded (empty without line 2)
    kNoReply,    // the body held no line at all
    kNotOk,      // line 1 does not begin with "ok" (firstLine() holds its start)
    kBadBase64,  // line 2 is no base64 text (a character outside the alphabet,
                 // or a length that is not a multiple of 4)
    kTooLarge,   // the decoded file would exceed the limit given to the constructor
    kStopped,    // the consumer refused a piece
  };

  // Takes each decoded piece of the file in order; returns false to stop.
  using Consumer = std::function<bool(const u8* data, size_t size)>;

  // `maxFileBytes`: the largest decoded file accepted. With `consume`, the
  // file goes to it in pieces while the text arrives (the last few bytes at
  // finish()) and is never held whole; without it, file() holds it.
  explicit BirdReplyDecoder(size_t maxFileBytes, Consumer consume = {});

  // Reserves room for a reply of `bodyBytes` bytes (when known in advance),
  // so the decoded file is not moved while it grows. Ignored when larger than
  // the limit allows.
  void expectBodySize(u64 bodyBytes);

  // Feeds the next bytes of the body. Returns false once the reply is known
  // to fail (kNotOk, kBadBase64, kTooLarge): the rest need not be read.
  bool feed(const char* data, size_t size);

  // Ends the body and returns the outcome; call once, after the last feed.
  Status finish();

  // The start of line 1 as received (at most 200 bytes).
  const std::string& firstLine() const { return first_; }
  // The decoded file without a consumer (valid after finish() returned kOk);
  // take it with std::move to keep the one copy.
  std::vector<u8>& file() { return out_; }
  // How many bytes the consumer has taken.
  u64 emitted() const { return emitted_; }

 private:
  bool fail(Status status);
  bool feedPayload(const unsigned char* p, size_t n);
  bool payloadChar(unsigned char c);
  bool endPayloadLine();
  void storeQuad();
  // Grows the buffer so that `bytes` more fit after the used part.
  void makeRoom(size_t bytes);
  // Hands the decoded bytes to the consumer, all but the last group's unless
  // `last`. Returns false when the consumer refused them.
  bool emit(bool last);

  size_t max_;
  Status status_ = Status::kOk;
  bool failed_ = false;
  int line_ = 0;            // 0 first line, 1 payload line, 2 after it
  bool lineHasText_ = false;  // the current line holds something but CRs
  size_t pendingCr_ = 0;    // CRs seen and not yet placed
  std::string first_;
  size_t firstLength_ = 0;
  unsigned char quad_[4] = {0, 0, 0, 0};
  int quadFill_ = 0;
  u64 chars_ = 0;            // base64 characters of line 2
  int lastPadding_ = 0;      // "=" among the last two characters of the last group
  Consumer consume_;
  std::vector<u8> out_;  // sized ahead; the first used_ bytes are decoded and not yet emitted
  size_t used_ = 0;
  u64 emitted_ = 0;
};

#endif
