// input.h: the keyboard as bytes. Every byte the terminal sends passes
// through one decoder that turns it into the keys the programs know and
// swallows everything else: escape sequences of any length (CSI, SS3, SS2),
// the strings terminals answer with (OSC, DCS, SOS, APC, PM), mouse and focus
// reports, bracketed-paste markers, Alt keys. Time is explicit: the reader
// says when bytes came and when it asks, so a pause that ends an unfinished
// sequence or a stalled paste is a value a test can give.
//
//   ESC alone, then a pause     Esc
//   ESC c, ESC C                Alt-C
//   ESC + another printable     an Alt key: nothing
//   ESC + CR, Tab, DEL, ESC     Esc, then that key
//   ESC [ ... final             CSI: cursor and editing keys, else nothing
//   ESC [ M b x y               X10 mouse report (three raw bytes): nothing
//   ESC [ 200 ~ ... ESC [ 201 ~ a paste: its printable characters as pasted keys
//   ESC O ... final             SS3: cursor keys, keypad Enter, keypad characters
//   ESC N + one character       SS2: nothing
//   ESC ] P X _ ^ ... BEL or ST strings: nothing (ST is ESC \ or 9Ch)
//
// Each introducer has an 8-bit form, a C1 control: CSI 9Bh, SS3 8Fh, SS2
// 8Eh, OSC 9Dh, DCS 90h, SOS 98h, PM 9Eh, APC 9Fh. Other C1 controls are
// nothing. Which bytes are C1 controls depends on the locale (InputCharset):
// in UTF-8, C2 80h-C2 9Fh and any byte 80h-9Fh that is not part of a valid
// character; in another locale, a byte 80h-9Fh that the locale does not read
// as a printable character or the start of one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen.h"

namespace zep {

// A point on the reader's monotonic clock.
using InputTime = std::chrono::milliseconds;

// One character of a multibyte locale that is not UTF-8 (EUC, GBK, Big5),
// read from its bytes so far.
struct MultibyteChar {
  enum class Step { more, done, invalid } step = Step::invalid;
  char32_t code_point = 0;  // when done; 0 for a character that is not printable
};

// How typed bytes 80h-FFh are read: as UTF-8, or through the locale's own
// character set.
struct InputCharset {
  bool utf8 = true;
  // When !utf8: the printable character each byte 80h-FFh is on its own (0:
  // none); a byte 80h-9Fh without one is a C1 control.
  std::array<char32_t, 128> high{};
  // When !utf8, in a multibyte locale: the bytes 80h-FFh that begin a longer
  // character, and the reader of such a character's bytes.
  std::array<bool, 128> lead{};
  std::function<MultibyteChar(std::string_view)> multibyte;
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
  // an Esc typed before a letter is not taken for an Alt key, nor one typed
  // before "[", "]", "O", "N", "P", "X", "_" or "^" swallows the keys typed
  // after it.
  static constexpr InputTime kSequencePause{100};
  // A paste ends at its end marker, or when no byte has come for this long.
  // Within a paste, an unfinished sequence waits as long: nothing pasted is
  // typed, so waiting costs nothing, and a marker split by a stall still
  // ends the paste.
  static constexpr InputTime kPasteStall{3000};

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
  // of the pause of an unfinished sequence or character, or of a paste's
  // stall time.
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
    ss2,            // ESC N: one character follows
    mouse,          // ESC [ M: `remaining_` raw bytes follow
    string,         // ESC ] / P / X / _ / ^ up to BEL or ST
    string_escape,  // ESC inside a string: "\" ends it
  };

  InputTime pause() const { return paste_ ? kPasteStall : kSequencePause; }
  void expire(InputTime now);
  // Bytes become units, each one ASCII byte, one C1 control (80h-9Fh) or
  // one character (A0h and above); the states below read units.
  void byte(std::uint8_t b);
  bool start_utf8(std::uint8_t b);
  bool continue_character(std::uint8_t b);
  void drop_character();
  void unit(char32_t u);
  void ground(char32_t u);
  void c1(char32_t u);
  void after_escape(char32_t u);
  void sequence_unit(char32_t u, bool ss3);
  void sequence_end(char final, bool ss3);
  void typed(Key key);
  void character(char32_t code_point);

  InputCharset charset_;
  State state_ = State::ground;
  std::string body_;            // a sequence's bytes after its introducer
  bool body_overflow_ = false;  // longer than any key: dropped whole
  int remaining_ = 0;           // raw bytes of a mouse report still to come
  // A character whose bytes are not all in (`pending_`, empty when none):
  // in UTF-8, `utf8_needs_` continuation bytes more, the next in
  // `next_low_`..`next_high_`; else the locale's reader says.
  std::string pending_;
  int utf8_needs_ = 0;
  char32_t code_point_ = 0;
  std::uint8_t next_low_ = 0x80, next_high_ = 0xBF;
  bool paste_ = false;
  InputTime last_byte_{0};
  std::deque<Key> keys_;
};

}  // namespace zep
