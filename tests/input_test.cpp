// The input decoder: byte sequences, as a terminal sends them in one read or
// in several with pauses between, and the keys (or nothing) they give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/input.h"

namespace zep {

// Byte strings and invented millisecond times go into InputDecoder, and the keys that come out are
// compared with the expected ones; nothing here waits on a real clock. The tables run through
// decode(), which asks for keys after each chunk and once more at the end, because some results
// depend on time alone. Hand-built charsets settle how bytes above 7Fh are read. Later tests drive
// one decoder step by step to check its deadline and paste state, and the last one calls the
// sequence decoders directly. PrintTo has to stand in Key's own namespace, outside the unnamed
// one, for GoogleTest to find it by argument-dependent lookup.
void PrintTo(const Key& k, std::ostream* os) {
  *os << "Key{" << static_cast<int>(k.code) << ", " << static_cast<int>(k.ch)
      << (k.pasted ? ", pasted}" : "}");
}

namespace {

using namespace std::string_literals;

// A macro and not a constant, so that it joins with the string literals next to it at compile
// time.
#define ESC "\033"

Key k(KeyCode code) { return Key{code, 0}; }
// The cast matters where char is signed: a byte above 7Fh would otherwise be negative before it is
// widened.
Key ch(char c) { return Key::character(static_cast<std::uint8_t>(c)); }
// Takes the code page 437 value expected, not the byte sent: é arrives as C3 A9 in UTF-8 or as E9
// in ISO-8859-1, and both are expected as cp(0x82).
Key cp(std::uint8_t c) { return Key::character(c); }
Key pasted(char c) { return Key::pasted_character(static_cast<std::uint8_t>(c)); }
// Gives one key per byte, so it suits ASCII text and not multi-byte UTF-8.
std::vector<Key> chars(std::string_view s) {
  std::vector<Key> keys;
  for (char c : s) keys.push_back(ch(c));
  return keys;
}

// Bytes that arrive in one read at `at` milliseconds.
struct Chunk {
  int at;
  // A plain literal converted to a string ends at its first NUL, so input that holds a zero byte
  // needs the s suffix, as the control-character case below has.
  std::string bytes;
};

struct DecodeCase {
  const char* what;
  std::vector<Chunk> input;
  // This decides cases that differ in time alone: a lone ESC fed at 0 gives no key when asked at
  // 99 and Escape when asked at 100.
  int ask_at;  // keys are also asked for after each read, at its time
  std::vector<Key> keys;
};

// The decoder is the caller's and keeps its state between calls, so a test can feed a start in one
// call and the rest in the next. Times must not run backwards from one chunk to the next, or to
// ask_at.
std::vector<Key> decode(InputDecoder& d, const std::vector<Chunk>& input, int ask_at) {
  std::vector<Key> keys;
  // One read can hold many keys, so this asks until the decoder has none to give at that time.
  auto drain = [&](int at) {
    while (auto key = d.next_key(InputTime{at})) keys.push_back(*key);
  };
  for (const Chunk& c : input) {
    d.feed(c.bytes, InputTime{c.at});
    drain(c.at);
  }
  // Lets a pause run out with no further byte. When ask_at equals the last chunk's time this finds
  // nothing new, as the loop has already drained the decoder.
  drain(ask_at);
  return keys;
}

// Each case gets a new decoder, so an unfinished sequence or an open paste cannot leak into the
// next. The default decoder reads UTF-8. EXPECT_EQ lets the remaining cases run after a mismatch,
// and the trace names the one that failed.
void run(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    InputDecoder d;
    EXPECT_EQ(decode(d, c.input, c.ask_at), c.keys);
  }
}

// The last two cases send the same first byte and differ in the gap. C3 at 0 and A9 at 50 join to
// é. With A9 at 150 the pause has dropped C3, A9 is then a stray byte, and x alone is left.
TEST(InputDecoder, TypedCharactersAndControls) {
  run({
      {"ASCII", {{0, "aZ 9~"}}, 0, chars("aZ 9~")},
      {"CR and LF are Enter, HT Tab, DEL and BS Backspace",
       {{0, "\r\n\t\x7f\x08"}},
       0,
       {k(KeyCode::enter), k(KeyCode::enter), k(KeyCode::tab), k(KeyCode::backspace),
        k(KeyCode::backspace)}},
      {"Ctrl-S, Ctrl-Q and other controls are no keys",
       {{0, "\x13\x11\x00\x01\x1c\x07x"s}},
       0,
       {ch('x')}},
      {"UTF-8 to code page 437",
       {{0, "\xc3\xa9\xe2\x95\x9d\xe2\x95\x9b"}},
       0,
       {cp(0x82), cp(0xBC), cp(0xBE)}},
      {"a character with no code page 437 form", {{0, "\xe2\x82\xacx"}}, 0, {ch('x')}},
      {"invalid UTF-8: overlong, surrogate, beyond U+10FFFF, stray bytes",
       {{0, "\xc0\x80\xed\xa0\x80\xf5\x80\x80\x80\xff\xbfx"}},
       0,
       {ch('x')}},
      {"a character cut short by ASCII", {{0, "\xe2\x95x"}}, 0, {ch('x')}},
      {"a character split across reads", {{0, "\xc3"}, {50, "\xa9"}}, 50, {cp(0x82)}},
      {"a character whose rest comes after a pause", {{0, "\xc3"}, {150, "\xa9x"}}, 150, {ch('x')}},
  });
}

// The locale classes, as terminal.cpp reads them from the locale.
InputCharset latin1_charset() {  // ISO-8859-1: 80h-9Fh are no printable characters
  InputCharset c;
  c.utf8 = false;
  // The table is indexed from 80h, so E9h sits at high[0x69]. ISO-8859-1 bytes equal their Unicode
  // code points, which makes the cast the whole conversion. Entries for 80h-9Fh keep their
  // default, and that marks them as no characters.
  for (int b = 0xA0; b <= 0xFF; ++b) c.high[b - 0x80] = static_cast<char32_t>(b);
  return c;
}
// With the high table left at its defaults, a byte above 7Fh types nothing, though the C1
// introducers among them still start sequences.
InputCharset ascii_charset() {  // the C locale: no character above 7Fh
  InputCharset c;
  c.utf8 = false;
  return c;
}
InputCharset koi8_charset() {  // KOI8-R: 80h-9Fh are frame pieces and signs
  // Just the first 32 entries are replaced below; from A0h on the table keeps the ISO-8859-1
  // values, so cases that use this charset should stay within 80h-9Fh.
  InputCharset c = latin1_charset();
  // Entry i is the character for byte 80h + i: 9Bh is entry 27, ⌡, and 9Dh is entry 29, ². The
  // order must therefore stay as it is.
  const char32_t high[] = {U'─', U'│', U'┌', U'┐', U'└', U'┘', U'├', U'┤', U'┬', U'┴', U'┼',
                           U'▀', U'▄', U'█', U'▌', U'▐', U'░', U'▒', U'▓', U'⌠', U'■', U'∙',
                           U'√', U'≈', U'≤', U'≥', 0xA0, U'⌡', U'°', U'²', U'·', U'÷'};
  for (int i = 0; i < 32; ++i) c.high[i] = high[i];
  return c;
}
// GBK: 81h-FEh lead a two-byte character whose second byte is 40h-7Eh or
// 80h-FEh. None of them has a code page 437 form.
InputCharset gbk_charset() {
  InputCharset c;
  c.utf8 = false;
  // Bytes 80h and FFh are left out, so they lead nothing.
  for (int b = 0x81; b <= 0xFE; ++b) c.lead[b - 0x80] = true;
  // Gets the bytes of one character gathered so far and says whether to wait, accept or give up.
  // 9Bh alone asks for more, 9Bh 41h is done, and 9Bh 0Dh is invalid.
  c.multibyte = [](std::string_view bytes) {
    if (bytes.size() < 2) return MultibyteChar{MultibyteChar::Step::more};
    // Without the cast a second byte from 80h up would compare as negative where char is signed,
    // and half of the valid pairs would be refused.
    const auto t = static_cast<std::uint8_t>(bytes[1]);
    // The gap at 7Fh is deliberate in the encoding: DEL is no second byte. Every accepted pair
    // yields the same code point, which is enough because no key is expected from any of them.
    if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE))
      return MultibyteChar{MultibyteChar::Step::done, 0x4E00};
    return MultibyteChar{MultibyteChar::Step::invalid};
  };
  return c;
}

// The conversion's result is dereferenced unchecked, so u must be a character that code page 437
// has. Expectations built this way test which character was read and take the conversion itself as
// given; the cp() ones spell out the value.
Key cp_of(char32_t u) { return Key::character(*unicode_to_cp437(u)); }

std::vector<Key> decode_in(const InputCharset& charset, const std::vector<Chunk>& input,
                           int ask_at) {
  InputDecoder d(charset);
  return decode(d, input, ask_at);
}

// Each introducer, in its 7-bit form and as a C1 control (raw, and in UTF-8
// also as C2 xx), followed by what a terminal sends after it, then "q".
TEST(InputDecoder, EightBitIntroducersStartTheirSequences) {
  struct Introducer {
    const char* name;
    char seven;  // after ESC
    // The C1 byte is the 7-bit letter plus 40h: '[' is 5Bh and gives 9Bh, 'O' is 4Fh and gives
    // 8Fh.
    std::uint8_t c1;
    // For CSI and SS3 this includes the final byte that ends the sequence. The string bodies hold
    // letters and even a CR, which would show up as keys if the string were left too early.
    std::string body;
    bool string;            // ended by ST or BEL
    std::vector<Key> keys;  // before the "q"
  };
  const Introducer introducers[] = {
      {"CSI cursor up", '[', 0x9B, "A", false, {k(KeyCode::up)}},
      {"CSI PgDn", '[', 0x9B, "6~", false, {k(KeyCode::page_down)}},
      {"CSI report", '[', 0x9B, "?64;1;2c", false, {}},
      {"SS3 cursor right", 'O', 0x8F, "C", false, {k(KeyCode::right)}},
      {"SS2 and its character", 'N', 0x8E, "x", false, {}},
      {"OSC colour reply", ']', 0x9D, "11;rgb:ffff/ffff/ffff", true, {}},
      {"DCS version reply", 'P', 0x90, ">|term(3.2)", true, {}},
      {"SOS", 'X', 0x98, "xEF\r", true, {}},
      {"PM", '^', 0x9E, "x text", true, {}},
      {"APC", '_', 0x9F, "Gi=1;OK", true, {}},
  };
  struct Class {
    const char* name;
    InputCharset charset;
    bool utf8;  // C2 xx is a C1 control too
  };
  const Class classes[] = {{"UTF-8", InputCharset{}, true},
                           {"ISO-8859-1", latin1_charset(), false},
                           {"C", ascii_charset(), false}};
  for (const Class& cls : classes) {
    std::vector<std::string> ends = {ESC "\\", "\x9c", "\x07"};
    if (cls.utf8) ends.push_back("\xc2\x9c");
    for (const Introducer& in : introducers) {
      std::vector<std::string> forms = {"\033"s + in.seven,
                                        std::string(1, static_cast<char>(in.c1))};
      // Outside UTF-8, C2h is a byte in its own right and not the first half of a control, so this
      // form is tried for that class alone.
      if (cls.utf8) forms.push_back("\xc2"s + static_cast<char>(in.c1));
      std::vector<Key> keys = in.keys;
      // The q checks both edges: it would be missing if the sequence swallowed too much, and other
      // keys would come before it if the sequence ended too soon.
      keys.push_back(ch('q'));
      for (const std::string& form : forms) {
        // A sequence that is no string ends with its own body, so it gets one pass with an empty
        // end. A string in UTF-8 runs through three introducer forms times four ends, twelve
        // combinations.
        for (const std::string& end : in.string ? ends : std::vector<std::string>{""}) {
          SCOPED_TRACE(std::string(cls.name) + ", " + in.name + ", introducer of " +
                       std::to_string(form.size()) + " bytes, end of " +
                       std::to_string(end.size()));
          EXPECT_EQ(decode_in(cls.charset, {{0, form + in.body + end + "q"}}, 0), keys);
          // Split after the introducer, within the pause: still one sequence.
          EXPECT_EQ(decode_in(cls.charset, {{0, form}, {50, in.body + end + "q"}}, 50), keys);
        }
      }
    }
  }
}

TEST(InputDecoder, CharactersAndOtherControlsAbove7Fh) {
  const InputCharset utf8;
  const InputCharset latin1 = latin1_charset(), ascii = ascii_charset(), koi8 = koi8_charset(),
                     gbk = gbk_charset();
  // Leaves 24 of the 32 controls. 9Ch is among them: it ends a string, and outside one it must do
  // nothing.
  std::string other_c1;  // every C1 control that introduces nothing
  for (int b = 0x80; b <= 0x9F; ++b)
    if (b != 0x8E && b != 0x8F && b != 0x90 && b != 0x98 && b != 0x9B && b != 0x9D && b != 0x9E &&
        b != 0x9F)
      other_c1 += static_cast<char>(b);
  std::string other_c1_utf8;
  for (char c : other_c1) other_c1_utf8 += "\xc2"s + c;
  struct Case {
    const char* what;
    const InputCharset& charset;
    std::string bytes;
    std::vector<Key> keys;
  };
  // In UTF-8 a 9Bh counts as part of a character only while that character can still be valid.
  // After E0 the second byte must be A0h-BFh and after F4 80h-8Fh, so there 9Bh is a CSI at once.
  // After E2 it could continue, but the A that follows breaks the character, and the 9Bh is then
  // still taken as a CSI, giving Up. In C5 9C the 9Ch belongs to the character, so the string goes
  // on to its ESC \.
  const Case cases[] = {
      {"UTF-8: other C1 controls, raw, are nothing", utf8, other_c1 + "x", {ch('x')}},
      {"UTF-8: other C1 controls as C2 xx are nothing", utf8, other_c1_utf8 + "x", {ch('x')}},
      {"ISO-8859-1: other C1 controls are nothing", latin1, other_c1 + "x", {ch('x')}},
      {"C: other C1 controls are nothing", ascii, other_c1 + "x", {ch('x')}},
      {"UTF-8: 9Bh and 9Dh as continuation bytes of valid characters",
       utf8,
       "\xe2\x95\x9b\xe2\x95\x9d\xc3\x9c",
       {cp(0xBE), cp(0xBC), cp_of(U'Ü')}},
      {"UTF-8: a 9Bh after E0h is in no valid character",
       utf8,
       "\xe0\x9b"
       "A",
       {k(KeyCode::up)}},
      {"UTF-8: a 9Bh in a character cut short",
       utf8,
       "\xe2\x9b"
       "A",
       {k(KeyCode::up)}},
      {"UTF-8: a 9Bh after F4h",
       utf8,
       "\xf4\x9b"
       "B",
       {k(KeyCode::down)}},
      {"UTF-8: ST outside a string is nothing", utf8, "\x9c\xc2\x9cx", {ch('x')}},
      {"UTF-8: a string holding 9Ch inside a character",
       utf8,
       ESC "]2;\xc5\x9c\xc3\x9c" ESC "\\q",
       {ch('q')}},
      {"ISO-8859-1: characters from A0h on are typed",
       latin1,
       "\xe9\xa3\xff",
       {cp(0x82), cp(0x9C), cp(0x98)}},
      {"ISO-8859-1: a C1 control between characters",
       latin1,
       "\xe9\x9b"
       "A\xe9",
       {cp(0x82), k(KeyCode::up), cp(0x82)}},
      {"KOI8-R: 80h-9Fh are characters, never introducers",
       koi8,
       "\x9b"
       "A\x9d"
       "0;x\x90\x8e\x8f\x98\x9e\x9f\x9c",
       {cp_of(U'⌡'), ch('A'), cp_of(U'²'), ch('0'), ch(';'), ch('x'), cp_of(U'░'), cp_of(U'▌'),
        cp_of(U'▐'), cp_of(U'≤'), cp_of(U'·'), cp_of(U'÷'), cp_of(U'°')}},
      {"GBK: 9Bh, 90h and 8Eh lead characters, which take the byte after them",
       gbk,
       "\x9b"
       "A\x90x\x8e"
       "Bq",
       {ch('q')}},
      {"GBK: a lead byte with no valid second byte is dropped", gbk, "\x9b\r", {k(KeyCode::enter)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_in(c.charset, {{0, c.bytes}}, 0), c.keys);
  }
}

TEST(InputDecoder, SingleByteLocale) {
  InputDecoder d(latin1_charset());
  // The literal is split before A because a hex escape takes every hex digit after it: written as
  // one, FC and A would be read as a single escape too large for a char.
  EXPECT_EQ(decode(d,
                   {{0,
                     "\xe9\xfc"
                     "A"}},
                   0),
            (std::vector<Key>{cp(0x82), cp(0x81), ch('A')}));
  // The same two bytes are é in UTF-8; here neither is a character, and x alone is typed.
  InputDecoder c(ascii_charset());
  EXPECT_EQ(decode(c, {{0, "\xc3\xa9x"}}, 0), (std::vector<Key>{ch('x')}));
}

// An ESC can be the key itself or the start of something longer, and 100 ms decides. An x at 99
// makes an Alt key, which is dropped whole; at 100 it comes after Escape as a typed x. ESC before
// a control cannot be an Alt key, so Escape is given at once and the control is handled by itself:
// ESC 01h yields Escape alone, since 01h is no key.
TEST(InputDecoder, EscapeAndAltC) {
  run({
      {"a lone Esc is no key before the pause", {{0, ESC}}, 99, {}},
      {"a lone Esc after the pause", {{0, ESC}}, 100, {k(KeyCode::escape)}},
      {"Esc, then a key after a pause", {{0, ESC}, {300, "x"}}, 300, {k(KeyCode::escape), ch('x')}},
      {"Esc, then a letter after the pause",
       {{0, ESC}, {100, "x"}},
       100,
       {k(KeyCode::escape), ch('x')}},
      {"Alt keys other than Alt-C are nothing: letters, digits, punctuation, space",
       {{0,
         ESC "x" ESC "e" ESC "a" ESC "E" ESC "1" ESC "." ESC " " ESC "\\" ESC "~" ESC "\xc3\xa9"}},
       200,
       {}},
      {"an Alt key split across reads within the pause", {{0, ESC}, {99, "x"}}, 200, {}},
      {"Esc before CR, Tab, DEL or a control is Esc, then that key",
       {{0, ESC "\r" ESC "\t" ESC "\x7f" ESC "\x01" ESC "\n"}},
       0,
       {k(KeyCode::escape), k(KeyCode::enter), k(KeyCode::escape), k(KeyCode::tab),
        k(KeyCode::escape), k(KeyCode::backspace), k(KeyCode::escape), k(KeyCode::escape),
        k(KeyCode::enter)}},
      {"Esc before a C1 CSI",
       {{0, ESC "\x9b"
                "A"}},
       0,
       {k(KeyCode::escape), k(KeyCode::up)}},
      {"Esc Esc", {{0, ESC ESC}}, 100, {k(KeyCode::escape), k(KeyCode::escape)}},
      {"Esc before an arrow", {{0, ESC ESC "[A"}}, 0, {k(KeyCode::escape), k(KeyCode::up)}},
      {"Alt-C", {{0, ESC "c" ESC "C"}}, 0, {k(KeyCode::alt_c), k(KeyCode::alt_c)}},
      {"Alt-C split across reads", {{0, ESC}, {60, "c"}}, 60, {k(KeyCode::alt_c)}},
      {"ESC CAN is cancelled", {{0, ESC "\x18x"}}, 0, {ch('x')}},
  });
}

// Terminals send ESC [ or ESC O for the same key depending on their cursor-key mode, so both must
// give equal keys. A modifier is read and ignored: 1;5A is still Up.
TEST(InputDecoder, CursorKeysInBothForms) {
  run({
      {"normal cursor keys",
       {{0, ESC "[A" ESC "[B" ESC "[C" ESC "[D"}},
       0,
       {k(KeyCode::up), k(KeyCode::down), k(KeyCode::right), k(KeyCode::left)}},
      {"application cursor keys",
       {{0, ESC "OA" ESC "OB" ESC "OC" ESC "OD"}},
       0,
       {k(KeyCode::up), k(KeyCode::down), k(KeyCode::right), k(KeyCode::left)}},
      {"Home and End, every form",
       {{0, ESC "[1~" ESC "[7~" ESC "[H" ESC "OH" ESC "[4~" ESC "[8~" ESC "[F" ESC "OF"}},
       0,
       {k(KeyCode::home), k(KeyCode::home), k(KeyCode::home), k(KeyCode::home), k(KeyCode::end),
        k(KeyCode::end), k(KeyCode::end), k(KeyCode::end)}},
      {"PgUp, PgDn, Del, with and without modifiers",
       {{0, ESC "[5~" ESC "[6~" ESC "[3~" ESC "[5;2~" ESC "[1;5A"}},
       0,
       {k(KeyCode::page_up), k(KeyCode::page_down), k(KeyCode::del), k(KeyCode::page_up),
        k(KeyCode::up)}},
      {"an arrow split in three reads", {{0, ESC}, {40, "["}, {80, "A"}}, 80, {k(KeyCode::up)}},
  });
}

// Most application keypad letters are the character plus 40h: p is 70h and types 0 (30h), k is 6Bh
// and types + (2Bh), M is 4Dh and stands for CR (0Dh). X, which types =, does not follow this
// pattern.
TEST(InputDecoder, KeypadInEitherMode) {
  run({
      {"numeric keypad: digits and Enter as themselves",
       {{0, "1795\r"}},
       0,
       {ch('1'), ch('7'), ch('9'), ch('5'), k(KeyCode::enter)}},
      {"application keypad digits type digits",
       {{0, ESC "Op" ESC "Oq" ESC "Or" ESC "Os" ESC "Ot" ESC "Ou" ESC "Ov" ESC "Ow" ESC "Ox" ESC
                "Oy"}},
       0,
       chars("0123456789")},
      {"application keypad Enter and signs",
       {{0, ESC "OM" ESC "Ok" ESC "Om" ESC "On" ESC "Oj" ESC "Oo" ESC "Ol" ESC "OX"}},
       0,
       {k(KeyCode::enter), ch('+'), ch('-'), ch('.'), ch('*'), ch('/'), ch(','), ch('=')}},
      {"keypad 5 and other SS3 keys of no use are nothing",
       {{0, ESC "OE" ESC "OP" ESC "[E" ESC "[G"
                "x"}},
       0,
       {ch('x')}},
      {"SS3 with parameters is swallowed whole", {{0, ESC "O2A" ESC "O1;5Bx"}}, 0, {ch('x')}},
  });
}

// The x after a sequence shows where swallowing stopped. A bare ESC [M takes exactly three more
// bytes of whatever value, even ESC or half a UTF-8 character. With parameters, as in 32;56;15M,
// the M is an ordinary final byte and the next x is typed. If a pause comes after one of the three
// bytes, the report is given up and xq are keys.
TEST(InputDecoder, OtherKeysAndReportsAreSwallowedWhole) {
  run({
      {"function keys, Insert, back-tab",
       {{0, ESC "[2~" ESC "[15~" ESC "[Z" ESC "[2A" ESC "OPx"}},
       0,
       {ch('x')}},
      {"Linux console F1-F5", {{0, ESC "[[A" ESC "[[Ex"}}, 0, {ch('x')}},
      {"an empty tilde key", {{0, ESC "[~x"}}, 0, {ch('x')}},
      {"cursor position and device attribute reports",
       {{0, ESC "[12;1R" ESC "[?64;1;2cx"}},
       0,
       {ch('x')}},
      {"focus in and out", {{0, ESC "[I" ESC "[Ox"}}, 0, {ch('x')}},
      {"SGR mouse press and release", {{0, ESC "[<0;56;15M" ESC "[<0;56;15mx"}}, 0, {ch('x')}},
      {"decimal mouse report", {{0, ESC "[32;56;15Mx"}}, 0, {ch('x')}},
      {"X10 mouse click on the menu line (its bytes are \" X/\")",
       {{0, ESC "[M X/" ESC "[M#X/"}},
       0,
       {}},
      {"X10 mouse bytes are raw: controls and 8-bit too",
       {{0, ESC "[M\x1b\x1b\x1b" ESC "[M\x20\xff\xc3q"}},
       0,
       {ch('q')}},
      {"X10 mouse report split across reads",
       {{0, ESC "[M"}, {20, " K"}, {40, "-x"}},
       40,
       {ch('x')}},
      {"X10 mouse report cut short by a pause",
       {{0, ESC "[M "}, {200, "xq"}},
       200,
       {ch('x'), ch('q')}},
  });
}

// Length must not end a sequence: a decoder that gave up at some size would type the remaining
// digits and the final letter. Nor may the final byte alone decide, as the nine-parameter body
// ending in A is not Up.
TEST(InputDecoder, LongSequencesAreSwallowedWhole) {
  run({
      {"a 26-byte parameter reply whose final is x",
       {{0, ESC "[3;1;1;128;128;1;0;1;2;3;4x"}},
       0,
       {}},
      {"a 17-byte body ending in A is no Up",
       {{0, ESC "[1;2;3;4;5;6;7;8;9A"
                "q"}},
       0,
       {ch('q')}},
      {"1000 parameter bytes", {{0, ESC "[" + std::string(1000, '1') + "~q"}}, 0, {ch('q')}},
      {"a long sequence split across reads",
       {{0, ESC "[1;2;3;4;5;6"}, {50, ";7;8;9;10;11"}, {90, ";12;13;14F"}, {95, "q"}},
       95,
       {ch('q')}},
  });
}

// CAN and SUB cancel a sequence and are used up by that. A byte that cannot belong to it ends it
// and is then read afresh, so ESC [ CR still gives Enter. After a pause the A of a broken Up is a
// plain letter. Unlike a lone ESC, an abandoned ESC [1;5 leaves no Escape behind.
TEST(InputDecoder, UnfinishedSequences) {
  run({
      {"CSI cancelled by CAN", {{0, ESC "[1\x18x"}}, 0, {ch('x')}},
      {"CSI cancelled by SUB", {{0, ESC "[1;5\x1ax"}}, 0, {ch('x')}},
      {"CSI ended by a pause", {{0, ESC "[1"}, {200, "A"}}, 200, {ch('A')}},
      {"CSI cut short by the next sequence", {{0, ESC "[1" ESC "[B"}}, 0, {k(KeyCode::down)}},
      {"CSI cut short by Enter", {{0, ESC "[\r"}}, 0, {k(KeyCode::enter)}},
      {"CSI cut short by typed text", {{0, ESC "[1\xc3\xa9"}}, 0, {cp(0x82)}},
      {"SS3 ended by a pause", {{0, ESC "O"}, {200, "q"}}, 200, {ch('q')}},
      {"an unfinished sequence with no more input is dropped", {{0, ESC "[1;5"}}, 1000, {}},
  });
}

// An ESC inside a string is settled by the next byte: a backslash ends the string, [A drops it and
// gives Up, and CAN cancels both. In the 9Ch case the first 9Ch completes the character C5 9C, the
// second ends the string, and 9Dh opens another OSC that swallows xx up to ESC \, leaving q.
TEST(InputDecoder, StringsUpToBelOrSt) {
  run({
      {"OSC colour reply ended by BEL", {{0, ESC "]11;rgb:ffff/ffff/ffff\x07q"}}, 0, {ch('q')}},
      {"OSC colour reply ended by ST", {{0, ESC "]11;rgb:ffff/ffff/ffff" ESC "\\q"}}, 0, {ch('q')}},
      {"OSC with f and x in it", {{0, ESC "]lfix x" ESC "\\"}}, 0, {}},
      {"DCS, APC and PM",
       {{0,
         ESC "P1$r0m" ESC "\\" ESC "_Gi=1;OK" ESC "\\" ESC "^pm text" ESC "\\" ESC "P>|term\x07q"}},
       0,
       {ch('q')}},
      {"9Ch in a character inside a string is content; a raw 9Ch ends it",
       {{0, ESC "]2;\xc5\x9c\x9c\x9dxx" ESC "\\q"}},
       0,
       {ch('q')}},
      {"a long string", {{0, ESC "]52;c;" + std::string(2000, 'E') + "\x07q"}}, 0, {ch('q')}},
      {"a string split across reads",
       {{0, ESC "]11;rgb:ff"}, {50, "ff/x"}, {90, "\x07"}, {95, "q"}},
       95,
       {ch('q')}},
      {"a string ended by CAN",
       {{0, ESC "]11;rgb:ff\x18"
                "fx"}},
       0,
       chars("fx")},
      {"a string ended by SUB",
       {{0, ESC "P1$r\x1a"
                "fx"}},
       0,
       chars("fx")},
      {"a string cut short by a key sequence", {{0, ESC "]11;" ESC "[A"}}, 0, {k(KeyCode::up)}},
      {"ESC CAN inside a string",
       {{0, ESC "]11;" ESC "\x18"
                "f"}},
       0,
       {ch('f')}},
  });
}

// Someone may press Esc and then ] by hand, which looks like the start of a string. Were there no
// time limit, everything typed next would vanish while the decoder waited for an end.
TEST(InputDecoder, EscTypedBeforeAStringIntroducerSwallowsNothingAfterThePause) {
  for (const char* introducer :
       {ESC "]", ESC "P", ESC "X", ESC "_", ESC "^", ESC "N", "\x9d", "\x98"}) {
    SCOPED_TRACE(introducer);
    InputDecoder d;
    EXPECT_EQ(decode(d, {{0, introducer}, {150, "fx\r"}}, 150),
              (std::vector<Key>{ch('f'), ch('x'), k(KeyCode::enter)}));
    // Asked in between: nothing yet, and the pause alone ends it.
    InputDecoder e;
    EXPECT_EQ(decode(e, {{0, introducer}}, 50), std::vector<Key>{});
    // The second call continues with the same decoder. The introducer's last byte came at 0, so by
    // 500 its pause is over and f is a key.
    EXPECT_EQ(decode(e, {{500, "f"}}, 500), std::vector<Key>{ch('f')});
  }
}

// Pasted text must not act as commands, so CR, Tab, controls and key sequences inside the markers
// give nothing, and printable characters come out flagged. The stall is counted from the last
// byte, not from the start: two gaps of 2500 ms keep the paste open past 5 s, while one of 3100 ms
// closes it. Sequences inside a paste wait just as long, which is why an end marker split by 1000
// ms is still recognised.
TEST(InputDecoder, BracketedPaste) {
  run({
      {"printable characters are pasted; CR, LF, Tab and controls are dropped",
       {{0, ESC "[200~EAST\r\nCO\tX\x7f\x01\x13" ESC "[201~E"}},
       0,
       {pasted('E'), pasted('A'), pasted('S'), pasted('T'), pasted('C'), pasted('O'), pasted('X'),
        ch('E')}},
      {"pasted UTF-8",
       {{0, ESC "[200~\xc3\xa9\xc2\x9b" ESC "[201~"}},
       0,
       {Key::pasted_character(0x82)}},
      {"keys and sequences inside a paste are not typed",
       {{0, ESC "[200~a" ESC "[Ab" ESC "cd" ESC "]0;x\x07"
                "e" ESC "OMf" ESC "Oqg" ESC "[201~"}},
       100,
       {pasted('a'), pasted('b'), pasted('d'), pasted('e'), pasted('f'), pasted('g')}},
      {"an Esc inside a paste",
       {{0, ESC "[200~a" ESC}, {2900, "\rb" ESC "[201~"}},
       2900,
       {pasted('a'), pasted('b')}},
      {"markers split across reads",
       {{0, ESC "[2"}, {10, "00~ab" ESC "[20"}, {30, "1~x"}},
       30,
       {pasted('a'), pasted('b'), ch('x')}},
      {"an empty paste", {{0, ESC "[200~" ESC "[201~x"}}, 0, {ch('x')}},
      {"an end marker without a paste", {{0, ESC "[201~x"}}, 0, {ch('x')}},
      {"a paste that stalls for 0.8 s goes on",
       {{0, ESC "[200~notes\n"}, {800, "edit\nZZ\n"}, {900, ESC "[201~x"}},
       900,
       {pasted('n'), pasted('o'), pasted('t'), pasted('e'), pasted('s'), pasted('e'), pasted('d'),
        pasted('i'), pasted('t'), pasted('Z'), pasted('Z'), ch('x')}},
      {"a paste that stalls for 2.5 s, twice, goes on",
       {{0, ESC "[200~a"}, {2500, "x\r"}, {5000, "b"}, {5010, ESC "[201~c"}},
       5010,
       {pasted('a'), pasted('x'), pasted('b'), ch('c')}},
      {"a paste that stalls for 3.1 s has ended: later bytes are keys",
       {{0, ESC "[200~ab"}, {3100, "x\r"}},
       3100,
       {pasted('a'), pasted('b'), ch('x'), k(KeyCode::enter)}},
      {"a late end marker after a stall is swallowed",
       {{0, ESC "[200~a"}, {3100, "x" ESC "[201~y"}},
       3100,
       {pasted('a'), ch('x'), ch('y')}},
      {"an end marker split by a stall of 1 s",
       {{0, ESC "[200~a" ESC "[20"}, {1000, "1~x"}},
       1000,
       {pasted('a'), ch('x')}},
      {"an 8-bit paste",
       {{0,
         "\x9b"
         "200~a\r\x9b"
         "201~x"}},
       0,
       {pasted('a'), ch('x')}},
      {"a terminal that marks no paste: its bytes are keys",
       {{0, "EAST\rN"}},
       0,
       {ch('E'), ch('A'), ch('S'), ch('T'), k(KeyCode::enter), ch('N')}},
  });
}

TEST(InputDecoder, PasteWithoutEndMarkerEndsAfterTheStall) {
  InputDecoder d;
  d.feed(ESC "[200~ab", InputTime{0});
  EXPECT_TRUE(d.in_paste());
  // The bytes came at 0, so the deadline equals the stall itself, 3000 ms.
  EXPECT_EQ(d.deadline(), InputDecoder::kPasteStall);
  while (d.next_key(InputTime{2999})) {
  }
  EXPECT_TRUE(d.in_paste());
  // A byte within the stall moves the end on.
  d.feed("c", InputTime{2999});
  EXPECT_EQ(d.next_key(InputTime{2999}), pasted('c'));
  // 2999 + 3000: the late c renewed the whole stall.
  EXPECT_EQ(d.deadline(), InputTime{5999});
  EXPECT_FALSE(d.next_key(InputTime{5998}));
  EXPECT_TRUE(d.in_paste());
  // The end falls exactly on the deadline, and closing the paste types nothing.
  EXPECT_FALSE(d.next_key(InputTime{5999}));
  EXPECT_FALSE(d.in_paste());
  EXPECT_EQ(d.deadline(), std::nullopt);
  // An unfinished sequence inside a paste waits as long as the paste does.
  d.feed(ESC "[200~" ESC "[", InputTime{7000});
  // 7000 + 3000, where the same unfinished sequence outside a paste would have given 7100.
  EXPECT_EQ(d.deadline(), InputTime{10000});
}

// A reader that looks again late (the program was busy) passes the time of
// its last look that found nothing: the bytes came after it, so the gap is
// no pause, and a sequence split across the two reads stays whole.
TEST(InputDecoder, ASlowReaderSplitsNoSequence) {
  InputDecoder d;
  d.feed(ESC, InputTime{0});
  EXPECT_FALSE(d.next_key(InputTime{20}));
  // The third argument makes the gap run from the last byte at 0 to the empty look at 20, so it
  // counts as 20 ms and not 900, and the three bytes join as Up.
  d.feed("[A", InputTime{900}, InputTime{20});
  EXPECT_EQ(d.next_key(InputTime{900}), k(KeyCode::up));
  d.feed(ESC "]11;", InputTime{1000});
  // The gap counts as 50 ms, from 1000 to 1050, so the string is still open; BEL then ends it and
  // q is the first key.
  d.feed("x\x07q", InputTime{1500}, InputTime{1050});
  EXPECT_EQ(d.next_key(InputTime{1500}), ch('q'));
  // Found nothing at 1600 after an ESC at 1500: that is a pause.
  d.feed(ESC, InputTime{1500});
  EXPECT_EQ(d.next_key(InputTime{1600}), k(KeyCode::escape));
  EXPECT_FALSE(d.next_key(InputTime{1600}));
}

TEST(InputDecoder, DeadlineIsThePauseOfWhatIsUnfinished) {
  InputDecoder d;
  EXPECT_EQ(d.deadline(), std::nullopt);
  d.feed("x", InputTime{5});
  // A finished key that has not been collected yet sets no deadline; only unfinished input does.
  EXPECT_EQ(d.deadline(), std::nullopt);
  d.feed(ESC, InputTime{10});
  EXPECT_EQ(d.deadline(), InputTime{110});
  d.feed("]11;", InputTime{50});
  // Each byte restarts the pause: 10 + 100 gave 110, and the bytes at 50 move it to 150.
  EXPECT_EQ(d.deadline(), InputTime{150});
  d.feed("\x07", InputTime{60});
  EXPECT_EQ(d.deadline(), std::nullopt);
}

// The bodies on their own, as the decoder hands them over.
struct SequenceCase {
  // What follows the introducer, with the final byte included.
  const char* body;
  bool ss3;
  std::optional<Key> key;
};

// The refusals mark the limits of the accepted forms. An arrow takes no parameter, or 1 and a
// modifier, so 2A, 1;2;3A and 1;A with its empty modifier are dropped. A tilde key needs a known
// number and at most one modifier: 5;2~ is PgUp, 5;2;1~ is nothing.
const SequenceCase kSequenceCases[] = {
    {"A", false, k(KeyCode::up)},
    {"B", false, k(KeyCode::down)},
    {"C", false, k(KeyCode::right)},
    {"D", false, k(KeyCode::left)},
    {"H", false, k(KeyCode::home)},
    {"F", false, k(KeyCode::end)},
    {"1~", false, k(KeyCode::home)},
    {"7~", false, k(KeyCode::home)},
    {"4~", false, k(KeyCode::end)},
    {"8~", false, k(KeyCode::end)},
    {"3~", false, k(KeyCode::del)},
    {"5~", false, k(KeyCode::page_up)},
    {"6~", false, k(KeyCode::page_down)},
    {"1;5A", false, k(KeyCode::up)},
    {"5;2~", false, k(KeyCode::page_up)},
    // Not keys of ours: dropped, never typed.
    {"2~", false, std::nullopt},
    {"15~", false, std::nullopt},
    {"Z", false, std::nullopt},
    {"2A", false, std::nullopt},
    {"~", false, std::nullopt},
    {"", false, std::nullopt},
    {"<0;10;5M", false, std::nullopt},
    {"1000~", false, std::nullopt},
    {"1;2;3A", false, std::nullopt},
    {"5;2;1~", false, std::nullopt},
    {"1;A", false, std::nullopt},
    {"?5~", false, std::nullopt},
    {"A", true, k(KeyCode::up)},
    {"H", true, k(KeyCode::home)},
    {"M", true, k(KeyCode::enter)},
    {"q", true, ch('1')},
    {"P", true, std::nullopt},
    {"AB", true, std::nullopt},
};

TEST(InputDecoder, SequenceBodiesDecodeOrAreDropped) {
  for (const SequenceCase& c : kSequenceCases) {
    SCOPED_TRACE(std::string(c.ss3 ? "SS3 " : "CSI ") + c.body);
    // The same body can mean different things by introducer, so the flag picks the decoder. Both
    // are called without feeding bytes or passing a time.
    EXPECT_EQ(c.ss3 ? decode_ss3(c.body) : decode_csi(c.body), c.key);
  }
}

}  // namespace
}  // namespace zep
