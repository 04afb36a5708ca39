// input.h: the keyboard as bytes. Every byte the terminal sends passes
// through one decoder that turns it into the keys the programs know and
// swallows everything else: escape sequences of any length (CSI, SS3), the
// strings terminals answer with (OSC, DCS, APC, PM), mouse and focus reports,
// bracketed-paste markers. Time is explicit: the reader says when bytes came
// and when it asks, so a pause that ends an unfinished sequence is a value a
// test can give.
//
//   ESC alone, then a pause     Esc
//   ESC c, ESC C                Alt-C
//   ESC [ ... final             CSI: cursor and editing keys, else nothing
//   ESC [ M b x y               X10 mouse report (three raw bytes): nothing
//   ESC [ 200 ~ ... ESC [ 201 ~ a paste: its printable characters as pasted keys
//   ESC O ... final             SS3: cursor keys, keypad Enter, keypad characters
//   ESC ] P _ ^ ... BEL or ESC \  strings: nothing
//   ESC + any other byte        Esc, then that byte as itself
//
// Only 7-bit introducers count: 9Bh and 9Dh are UTF-8 continuation bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen.h"

namespace zep {

// A point on the reader's monotonic clock.
using InputTime = std::chrono::milliseconds;

// How typed bytes 80h-FFh are read: as UTF-8, or one byte to a character
// through a table (0: no character), for a single-byte locale.
struct InputCharset {
  bool utf8 = true;
  std::array<char32_t, 128> high{};  // bytes 80h-FFh when !utf8
};

// Decodes the body of a CSI ("ESC [" + body) or SS3 ("ESC O" + body)
// sequence, `body` ending with its final byte. nullopt for sequences that
// are no key of ours (they are dropped, never typed).
std::optional<Key> decode_csi(std::string_view body);
std::optional<Key> decode_ss3(std::string_view body);

class InputDecoder {
 public:
  // A sequence whose next byte has not come within this is ended: a lone
  // ESC becomes Esc, anything else unfinished is dropped. Long enough for a
  // sequence split across reads (slow link, multiplexer), short enough that
  // an Esc typed before "[", "]", "P", "_" or "^" does not swallow the keys
  // typed after it.
  static constexpr InputTime kSequencePause{100};
  // A paste whose end marker has not come after this much quiet is over.
  static constexpr InputTime kPasteQuiet{500};

  explicit InputDecoder(InputCharset charset = {}) : charset_(charset) {}
  void set_charset(const InputCharset& charset) { charset_ = charset; }

  // Bytes in hand at `now` (times never go backwards). They came at some
  // time after `since` (default: now), when the reader last found no input
  // waiting: a reader slow to look again sees no pause that was not there.
  void feed(std::string_view bytes, InputTime now, std::optional<InputTime> since = {});
  // The next decoded key, if any, given that no byte was waiting at `now`: a
  // pause since the last byte first ends what is unfinished.
  std::optional<Key> next_key(InputTime now);
  // When next_key can give or end something with no further bytes: the end
  // of the pause of an unfinished sequence, or of a paste's quiet time.
  std::optional<InputTime> deadline() const;
  // Inside a bracketed paste.
  bool in_paste() const { return paste_; }

 private:
  enum class State {
    ground,
    escape,         // after ESC
    csi,            // ESC [ and its parameter and intermediate bytes
    csi_bracket,    // ESC [ [ (the Linux console's F1-F5): one byte follows
    ss3,            // ESC O and its parameter and intermediate bytes
    mouse,          // ESC [ M: `remaining` raw bytes follow
    string,         // ESC ] / P / _ / ^ up to BEL or ST
    string_escape,  // ESC inside a string: "\" ends it
    utf8,           // `remaining` continuation bytes follow
  };

  void expire(InputTime now);
  void byte(std::uint8_t b);
  void ground(std::uint8_t b);
  void after_escape(std::uint8_t b);
  void utf8_continuation(std::uint8_t b);
  void sequence_byte(std::uint8_t b, bool ss3);
  void sequence_end(std::uint8_t final, bool ss3);
  void typed(Key key);
  void character(char32_t code_point);

  InputCharset charset_;
  State state_ = State::ground;
  std::string body_;            // a sequence's bytes after its introducer
  bool body_overflow_ = false;  // longer than any key: dropped whole
  int remaining_ = 0;
  char32_t code_point_ = 0;
  char32_t min_code_point_ = 0;  // below this the UTF-8 form was overlong
  bool paste_ = false;
  InputTime last_byte_{0};
  std::deque<Key> keys_;
};

}  // namespace zep
