// The input decoder: byte sequences, as a terminal sends them in one read or
// in several with pauses between, and the keys (or nothing) they give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/input.h"

namespace zep {

// GoogleTest finds this by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it has to stay out here in zep. The casts to int make a control character
// print as a number instead of as a raw byte.
void PrintTo(const Key& k, std::ostream* os) {
  *os << "Key{" << static_cast<int>(k.code) << ", " << static_cast<int>(k.ch)
      << (k.pasted ? ", pasted}" : "}");
}

namespace {

using namespace std::string_literals;

// A macro and not a constant, because only literals join at compile time, as in ESC "[A". An octal
// escape ends after three digits at the latest.
#define ESC "\033"

Key k(KeyCode code) { return Key{code, 0}; }
// The cast goes through an unsigned byte because char may be signed, and a value above 7Fh would
// otherwise turn negative.
Key ch(char c) { return Key::character(static_cast<std::uint8_t>(c)); }
// Takes a value that is already in code page 437, such as 0x82 for é, and not the byte the
// terminal sent.
Key cp(std::uint8_t c) { return Key::character(c); }
Key pasted(char c) { return Key::pasted_character(static_cast<std::uint8_t>(c)); }
// Makes one typed key for each byte, so it suits ASCII text only.
std::vector<Key> chars(std::string_view s) {
  std::vector<Key> keys;
  for (char c : s) keys.push_back(ch(c));
  return keys;
}

// Bytes that arrive in one read at `at` milliseconds.
struct Chunk {
  int at;
  // A std::string and not a char pointer, so that a NUL can be among the bytes.
  std::string bytes;
};

struct DecodeCase {
  // Shown by SCOPED_TRACE when the row fails.
  const char* what;
  std::vector<Chunk> input;
  // The time of the last request for keys. Setting it later than the last read lets a pause run
  // out with no more bytes: a lone Esc gives nothing at 99 and a key at 100.
  int ask_at;  // keys are also asked for after each read, at its time
  std::vector<Key> keys;
};

// The decoder comes in by reference and keeps its state, so a second call on the same one goes on
// where the first left off.
std::vector<Key> decode(InputDecoder& d, const std::vector<Chunk>& input, int ask_at) {
  std::vector<Key> keys;
  auto drain = [&](int at) {
    while (auto key = d.next_key(InputTime{at})) keys.push_back(*key);
  };
  for (const Chunk& c : input) {
    d.feed(c.bytes, InputTime{c.at});
    // Asking after each read, not just at the end, shows that a half-received sequence gives no
    // key too early.
    drain(c.at);
  }
  drain(ask_at);
  return keys;
}

void run(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new decoder, so an unfinished sequence or paste in one row can't change the
    // next.
    InputDecoder d;
    EXPECT_EQ(decode(d, c.input, c.ask_at), c.keys);
  }
}

TEST(InputDecoder, TypedCharactersAndControls) {
  // The s suffix on the row of controls keeps the bytes after its NUL; a plain literal would end
  // there. In the split character, A9h comes 50 ms after C3h and completes é. After 150 ms the C3h
  // has been given up, A9h is a stray byte, and only x is left.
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

// Bytes 9Bh and 9Dh are also ordinary UTF-8 continuation bytes, as in E2 95 9B, so taking them for
// CSI and OSC would swallow typed text.
TEST(InputDecoder, OnlySevenBitIntroducersCount) {
  // The literals are split because a hex escape takes in every hex digit that follows: "\x9b2J"
  // would read the 2 as part of the number.
  run({
      {"9Bh alone is no CSI",
       {{0,
         "\x9b"
         "2J"}},
       0,
       chars("2J")},
      {"9Dh alone is no OSC",
       {{0,
         "\x9d"
         "0;fx\x07"}},
       0,
       chars("0;fx")},
      {"C1 CSI written in UTF-8 is a control, not a CSI",
       {{0,
         "\xc2\x9b"
         "A"}},
       0,
       {ch('A')}},
      {"9Bh and 9Dh as continuation bytes of typed text",
       {{0, "\xe2\x95\x9b\xe2\x95\x9d"}},
       0,
       {cp(0xBE), cp(0xBC)}},
  });
}

TEST(InputDecoder, SingleByteLocale) {
  InputCharset latin1;
  latin1.utf8 = false;
  // The counter is an int because an 8-bit one could never pass FFh, and the loop would not end.
  // The table is indexed from 80h, so E9h is found at 69h.
  for (int b = 0x80; b <= 0xFF; ++b) latin1.high[b - 0x80] = static_cast<char32_t>(b);
  InputDecoder d(latin1);
  // E9h goes through the table to U+00E9 and on to 82h. 9Bh and 9Dh become C1 controls, which give
  // no key and start no sequence, so the A is typed and is not an Up.
  EXPECT_EQ(decode(d,
                   {{0,
                     "\xe9\x9b"
                     "A\x9d"}},
                   0),
            (std::vector<Key>{cp(0x82), ch('A')}));
  InputCharset ascii;  // the C locale: no character above 7Fh
  ascii.utf8 = false;
  InputDecoder c(ascii);
  // Both bytes of the UTF-8 é are above 7Fh and are dropped one by one; nothing joins them in this
  // mode.
  EXPECT_EQ(decode(c, {{0, "\xc3\xa9x"}}, 0), (std::vector<Key>{ch('x')}));
}

TEST(InputDecoder, EscapeAndAltC) {
  // The pause is 100 ms, and exactly 100 already counts. An Esc followed by a byte that can't
  // continue it is settled at once, so ESC x needs no wait. In ESC ESC [A the first is a key and
  // the second begins the arrow.
  run({
      {"a lone Esc is no key before the pause", {{0, ESC}}, 99, {}},
      {"a lone Esc after the pause", {{0, ESC}}, 100, {k(KeyCode::escape)}},
      {"Esc, then a key after a pause", {{0, ESC}, {300, "x"}}, 300, {k(KeyCode::escape), ch('x')}},
      {"Esc and a key in one read: both count", {{0, ESC "x"}}, 0, {k(KeyCode::escape), ch('x')}},
      {"Esc Esc", {{0, ESC ESC}}, 100, {k(KeyCode::escape), k(KeyCode::escape)}},
      {"Esc before an arrow", {{0, ESC ESC "[A"}}, 0, {k(KeyCode::escape), k(KeyCode::up)}},
      {"Alt-C", {{0, ESC "c" ESC "C"}}, 0, {k(KeyCode::alt_c), k(KeyCode::alt_c)}},
      {"Alt-C split across reads", {{0, ESC}, {60, "c"}}, 60, {k(KeyCode::alt_c)}},
      {"ESC CAN is cancelled", {{0, ESC "\x18x"}}, 0, {ch('x')}},
  });
}

TEST(InputDecoder, CursorKeysInBothForms) {
  // In a form such as 5;2~ the second number is a modifier and is ignored, so a modified PgUp is
  // still PgUp.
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

TEST(InputDecoder, KeypadInEitherMode) {
  // For the digits and most signs, the final byte less 40h is the character: p (70h) gives 0 (30h)
  // and k (6Bh) gives + (2Bh). X for the equals sign breaks this pattern and needs a case of its
  // own.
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

TEST(InputDecoder, OtherKeysAndReportsAreSwallowedWhole) {
  // The x or q after a sequence shows that exactly the right number of bytes was taken. ESC [[A
  // needs one byte more than the usual CSI rule, where the second bracket would be the final and A
  // would be typed. A bare ESC [M takes three raw bytes after it, even ESC, while an M after
  // parameters ends the sequence itself.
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

TEST(InputDecoder, LongSequencesAreSwallowedWhole) {
  // However long the body, its final byte must still be found and dropped with it, or the x, A or
  // F here would come out as a key. The thousand digits also fit no integer type, so reading the
  // parameter must withstand overflow.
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

TEST(InputDecoder, UnfinishedSequences) {
  // What ends a sequence early decides what becomes of that byte: CAN and SUB vanish with it,
  // while ESC, Enter or a character of text is handled afresh. After a pause the A is plain text
  // and no longer the end of an arrow.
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

TEST(InputDecoder, StringsUpToBelOrSt) {
  // BEL ends a DCS here as well as an OSC. 9Ch can't end a string, since it may be the second byte
  // of a character, as in C5 9C. An ESC not followed by a backslash drops the string and starts a
  // new sequence, so ESC [A inside one gives Up.
  run({
      {"OSC colour reply ended by BEL", {{0, ESC "]11;rgb:ffff/ffff/ffff\x07q"}}, 0, {ch('q')}},
      {"OSC colour reply ended by ST", {{0, ESC "]11;rgb:ffff/ffff/ffff" ESC "\\q"}}, 0, {ch('q')}},
      {"OSC with f and x in it", {{0, ESC "]lfix x" ESC "\\"}}, 0, {}},
      {"DCS, APC and PM",
       {{0,
         ESC "P1$r0m" ESC "\\" ESC "_Gi=1;OK" ESC "\\" ESC "^pm text" ESC "\\" ESC "P>|term\x07q"}},
       0,
       {ch('q')}},
      {"9Ch inside a string is no ST", {{0, ESC "]2;\xc5\x9c\x9c\x9dxx" ESC "\\q"}}, 0, {ch('q')}},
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

TEST(InputDecoder, EscTypedBeforeAStringIntroducerSwallowsNothingAfterThePause) {
  for (const char* introducer : {ESC "]", ESC "P", ESC "_", ESC "^"}) {
    // Skips the ESC so that the trace shows just the introducer's own character.
    SCOPED_TRACE(introducer + 1);
    InputDecoder d;
    EXPECT_EQ(decode(d, {{0, introducer}, {150, "fx\r"}}, 150),
              (std::vector<Key>{ch('f'), ch('x'), k(KeyCode::enter)}));
    // Asked in between: nothing yet, and the pause alone ends it.
    InputDecoder e;
    EXPECT_EQ(decode(e, {{0, introducer}}, 50), std::vector<Key>{});
    // The same decoder goes on from the line above. Nothing was asked between 50 and 500, so the
    // gap alone has to end the string before f is taken.
    EXPECT_EQ(decode(e, {{500, "f"}}, 500), std::vector<Key>{ch('f')});
  }
}

TEST(InputDecoder, BracketedPaste) {
  // Inside a paste, sequences are still parsed, so that their bytes don't leak into the text, but
  // they give no keys: ESC c is dropped whole and only the d after it is pasted. A paste ends
  // after 500 ms of quiet: c at 300 still belongs to it, while x at 1000 comes 700 ms later and is
  // typed.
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
       {{0, ESC "[200~a" ESC}, {150, "b" ESC "[201~"}},
       150,
       {pasted('a'), pasted('b')}},
      {"markers split across reads",
       {{0, ESC "[2"}, {10, "00~ab" ESC "[20"}, {30, "1~x"}},
       30,
       {pasted('a'), pasted('b'), ch('x')}},
      {"an empty paste", {{0, ESC "[200~" ESC "[201~x"}}, 0, {ch('x')}},
      {"an end marker without a paste", {{0, ESC "[201~x"}}, 0, {ch('x')}},
      {"a paste whose end marker never comes ends after the quiet time",
       {{0, ESC "[200~ab"}, {300, "c"}, {1000, "x\r"}},
       1000,
       {pasted('a'), pasted('b'), pasted('c'), ch('x'), k(KeyCode::enter)}},
      {"a terminal that marks no paste: its bytes are keys",
       {{0, "EAST\rN"}},
       0,
       {ch('E'), ch('A'), ch('S'), ch('T'), k(KeyCode::enter), ch('N')}},
  });
}

TEST(InputDecoder, PasteQuietTimeEndsWithoutFurtherInput) {
  InputDecoder d;
  d.feed(ESC "[200~ab", InputTime{0});
  EXPECT_TRUE(d.in_paste());
  EXPECT_EQ(d.deadline(), InputTime{500});
  // Takes a and b, then asks once more at 499, a millisecond before the quiet time is up.
  while (d.next_key(InputTime{499})) {
  }
  EXPECT_TRUE(d.in_paste());
  // This call gives no key but is what ends the paste, so it has to come before the check of
  // in_paste below.
  EXPECT_FALSE(d.next_key(InputTime{500}));
  EXPECT_FALSE(d.in_paste());
  EXPECT_EQ(d.deadline(), std::nullopt);
}

// A reader that looks again late (the program was busy) passes the time of
// its last look that found nothing: the bytes came after it, so the gap is
// no pause, and a sequence split across the two reads stays whole.
TEST(InputDecoder, ASlowReaderSplitsNoSequence) {
  InputDecoder d;
  d.feed(ESC, InputTime{0});
  EXPECT_FALSE(d.next_key(InputTime{20}));
  // The third argument is that last look. The gap counts as 20 ms, from 0 to 20, and not as 900,
  // so the ESC is still waiting for its [A.
  d.feed("[A", InputTime{900}, InputTime{20});
  EXPECT_EQ(d.next_key(InputTime{900}), k(KeyCode::up));
  d.feed(ESC "]11;", InputTime{1000});
  // Here the gap is 50 ms, from 1000 to 1050, so the string is still open and its x is not typed.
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
  // The x has not been fetched yet, but it is complete: a deadline is set only by unfinished
  // input, not by keys that wait to be read.
  EXPECT_EQ(d.deadline(), std::nullopt);
  d.feed(ESC, InputTime{10});
  EXPECT_EQ(d.deadline(), InputTime{110});
  d.feed("]11;", InputTime{50});
  // New bytes start the pause again, so it is 50 + 100 and no longer 10 + 100.
  EXPECT_EQ(d.deadline(), InputTime{150});
  d.feed("\x07", InputTime{60});
  EXPECT_EQ(d.deadline(), std::nullopt);
}

// The bodies on their own, as the decoder hands them over.
struct SequenceCase {
  // What follows ESC [ or ESC O, with the final byte included.
  const char* body;
  bool ss3;
  // Empty when the sequence is to be dropped.
  std::optional<Key> key;
};

// The rows mark the limits of what counts as a key. A cursor letter stands alone or follows 1 and
// a modifier, so 1;5A is Up but 2A, 1;A and 1;2;3A are nothing. A tilde key needs a known number
// and at most one modifier, and an SS3 body is a single letter.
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
    // Both functions are called directly, with no decoder, time or paste involved, so a failure
    // here points to the mapping and not to the splitting of the input.
    EXPECT_EQ(c.ss3 ? decode_ss3(c.body) : decode_csi(c.body), c.key);
  }
}

}  // namespace
}  // namespace zep
