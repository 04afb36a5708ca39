// input.cpp: the one decoder of terminal bytes into keys.
#include "platform/input.h"

namespace zep {
namespace {

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kEsc = 0x1B;

// The C1 controls that matter here; each introducer's 7-bit form is ESC and
// the byte 40h lower.
constexpr char32_t kSs2 = 0x8E;
constexpr char32_t kSs3 = 0x8F;
constexpr char32_t kDcs = 0x90;
constexpr char32_t kSos = 0x98;
constexpr char32_t kCsi = 0x9B;
constexpr char32_t kSt = 0x9C;
constexpr char32_t kOsc = 0x9D;
constexpr char32_t kPm = 0x9E;
constexpr char32_t kApc = 0x9F;

bool is_introducer(char32_t u) {
  switch (u) {
    case kSs2:
    case kSs3:
    case kDcs:
    case kSos:
    case kCsi:
    case kOsc:
    case kPm:
    case kApc: return true;
    default: return false;
  }
}

// No key's sequence body is longer; a longer one is still swallowed whole,
// but its bytes are not kept.
constexpr std::size_t kMaxBody = 32;
// No character of any locale is longer.
constexpr std::size_t kMaxCharacter = 8;

bool is_parameter_or_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x3F; }
bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// A key's parameters: "n" or "n;m" (m the modifiers, ignored), each of one
// to three digits. nullopt for anything else (more parameters, private
// markers, intermediates): some other key or a report.
std::optional<int> key_number(std::string_view params) {
  auto number = [](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::size_t semicolon = params.find(';');
  if (semicolon != std::string_view::npos && !number(params.substr(semicolon + 1)))
    return std::nullopt;
  return number(params.substr(0, semicolon));
}

std::optional<Key> final_letter_key(char final) {
  switch (final) {
    case 'A': return Key{KeyCode::up, 0};
    case 'B': return Key{KeyCode::down, 0};
    case 'C': return Key{KeyCode::right, 0};
    case 'D': return Key{KeyCode::left, 0};
    case 'H': return Key{KeyCode::home, 0};
    case 'F': return Key{KeyCode::end, 0};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Key> decode_csi(std::string_view body) {
  if (body.empty()) return std::nullopt;
  const char final = body.back();
  const std::string_view params = body.substr(0, body.size() - 1);
  if (final == '~') {
    const std::optional<int> n = key_number(params);
    if (!n) return std::nullopt;
    switch (*n) {
      case 1:
      case 7: return Key{KeyCode::home, 0};
      case 4:
      case 8: return Key{KeyCode::end, 0};
      case 3: return Key{KeyCode::del, 0};
      case 5: return Key{KeyCode::page_up, 0};
      case 6: return Key{KeyCode::page_down, 0};
      default: return std::nullopt;
    }
  }
  // "A" or, with modifiers, "1;5A"; other parameters make it another key
  // or a report (SGR mouse "<0;10;5M", a cursor position "12;1R").
  if (!params.empty() && (params.substr(0, 2) != "1;" || key_number(params) != 1))
    return std::nullopt;
  return final_letter_key(final);
}

std::optional<Key> decode_ss3(std::string_view body) {
  if (body.size() != 1) return std::nullopt;
  const char c = body[0];
  if (c == 'M') return Key{KeyCode::enter, 0};  // keypad Enter
  // A keypad in application mode: its digits and signs type themselves, as
  // they do in numeric mode.
  if (c >= 'p' && c <= 'y') return Key::character(static_cast<std::uint8_t>('0' + (c - 'p')));
  switch (c) {
    case 'j': return Key::character('*');
    case 'k': return Key::character('+');
    case 'l': return Key::character(',');
    case 'm': return Key::character('-');
    case 'n': return Key::character('.');
    case 'o': return Key::character('/');
    case 'X': return Key::character('=');
    default: return final_letter_key(c);
  }
}

void InputDecoder::feed(std::string_view bytes, InputTime now, std::optional<InputTime> since) {
  if (bytes.empty()) return;
  expire(since ? *since : now);
  for (char c : bytes) byte(static_cast<std::uint8_t>(c));
  last_byte_ = now;
}

std::optional<Key> InputDecoder::next_key(InputTime now) {
  if (keys_.empty()) expire(now);
  if (keys_.empty()) return std::nullopt;
  const Key key = keys_.front();
  keys_.pop_front();
  return key;
}

std::optional<InputTime> InputDecoder::deadline() const {
  if (state_ != State::ground || !pending_.empty()) return last_byte_ + pause();
  if (paste_) return last_byte_ + kPasteStall;
  return std::nullopt;
}

void InputDecoder::expire(InputTime now) {
  const InputTime quiet = now - last_byte_;
  if ((state_ != State::ground || !pending_.empty()) && quiet >= pause()) {
    drop_character();
    if (state_ == State::escape) typed(Key{KeyCode::escape, 0});
    state_ = State::ground;  // anything else unfinished is dropped
  }
  if (paste_ && state_ == State::ground && quiet >= kPasteStall) paste_ = false;
}

void InputDecoder::byte(std::uint8_t b) {
  if (state_ == State::mouse) {
    if (--remaining_ == 0) state_ = State::ground;
    return;
  }
  if (!pending_.empty() && continue_character(b)) return;
  if (b < 0x80) {
    unit(b);
    return;
  }
  if (charset_.utf8) {
    if (start_utf8(b)) return;
    // Not part of a valid character: 80h-9Fh is a C1 control; a stray
    // continuation byte or a byte that is never UTF-8 is nothing.
    if (b < 0xA0) unit(b);
    return;
  }
  const std::size_t i = b - 0x80;
  if (charset_.lead[i] && charset_.multibyte) {
    pending_.assign(1, static_cast<char>(b));
    return;
  }
  const char32_t u = charset_.high[i];
  if (u >= 0xA0) unit(u);
  else if (b < 0xA0) unit(b);  // the locale has no character here: a C1 control
}

// The lead byte of a UTF-8 character, with the range its next byte must
// fall in (no overlong forms, surrogates or code points past U+10FFFF).
bool InputDecoder::start_utf8(std::uint8_t b) {
  next_low_ = 0x80;
  next_high_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_needs_ = 1;
    code_point_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_needs_ = 2;
    code_point_ = b & 0x0F;
    if (b == 0xE0) next_low_ = 0xA0;
    if (b == 0xED) next_high_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_needs_ = 3;
    code_point_ = b & 0x07;
    if (b == 0xF0) next_low_ = 0x90;
    if (b == 0xF4) next_high_ = 0x8F;
  } else {
    return false;
  }
  pending_.assign(1, static_cast<char>(b));
  return true;
}

// The next byte of a partial character. False when it is no part of it:
// the lead byte is dropped, the bytes after it stand on their own again
// (in UTF-8, a continuation byte 80h-9Fh that belongs to no valid character
// is a C1 control), and so does this byte.
bool InputDecoder::continue_character(std::uint8_t b) {
  pending_ += static_cast<char>(b);
  if (!charset_.utf8) {
    const MultibyteChar c = charset_.multibyte ? charset_.multibyte(pending_) : MultibyteChar{};
    if (c.step == MultibyteChar::Step::more && pending_.size() < kMaxCharacter) return true;
    if (c.step == MultibyteChar::Step::done) {
      drop_character();
      if (c.code_point >= 0xA0) unit(c.code_point);
      return true;
    }
  } else if (b >= next_low_ && b <= next_high_) {
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    next_low_ = 0x80;
    next_high_ = 0xBF;
    if (--utf8_needs_ > 0) return true;
    drop_character();
    unit(code_point_);  // C2 80h-C2 9Fh give a C1 control, as the raw byte would
    return true;
  }
  const std::string rest = pending_.substr(1, pending_.size() - 2);
  drop_character();
  for (char c : rest) byte(static_cast<std::uint8_t>(c));
  return false;
}

void InputDecoder::drop_character() {
  utf8_needs_ = 0;
  pending_.clear();
}

void InputDecoder::unit(char32_t u) {
  switch (state_) {
    case State::ground:
    case State::mouse:  // never: a mouse report's bytes are taken raw
      ground(u);
      return;

    case State::escape: after_escape(u); return;

    case State::csi:
      if (body_.empty() && !body_overflow_ && u == '[') {
        state_ = State::csi_bracket;
        return;
      }
      sequence_unit(u, false);
      return;

    case State::csi_bracket:
      state_ = State::ground;
      if (u < 0x80 && is_final(static_cast<std::uint8_t>(u))) return;  // no key of ours
      ground(u);  // not part of a sequence after all
      return;

    case State::ss3: sequence_unit(u, true); return;

    case State::ss2:
      state_ = State::ground;
      if ((u >= 0x20 && u < 0x7F) || u >= 0xA0) return;  // the shifted character
      ground(u);                                         // a control: no character was shifted
      return;

    case State::string:
      if (u == kBel || u == kCan || u == kSub || u == kSt) {
        state_ = State::ground;
      } else if (u == kEsc) {
        state_ = State::string_escape;
      } else if (is_introducer(u)) {
        state_ = State::ground;  // the next sequence cuts the string short
        c1(u);
      }
      return;  // anything else is the string's content

    case State::string_escape:
      if (u == '\\' || u == kCan || u == kSub) {
        state_ = State::ground;
        return;
      }
      // An escape sequence cuts the unfinished string short.
      state_ = State::escape;
      after_escape(u);
      return;
  }
}

// A unit outside any sequence.
void InputDecoder::ground(char32_t u) {
  if (u == kEsc) {
    state_ = State::escape;
    return;
  }
  if (u >= 0x20 && u < 0x7F) {
    character(u);
    return;
  }
  if (u < 0x80) {
    switch (u) {
      case '\r':
      case '\n': typed(Key{KeyCode::enter, 0}); return;
      case '\t': typed(Key{KeyCode::tab, 0}); return;
      case 0x7F:
      case 0x08: typed(Key{KeyCode::backspace, 0}); return;
      default: return;  // other controls, Ctrl-S and Ctrl-Q among them, are no keys
    }
  }
  if (u < 0xA0) {
    c1(u);
    return;
  }
  character(u);
}

// A C1 control: an introducer starts its sequence as its 7-bit form does;
// every other one (ST outside a string among them) is nothing.
void InputDecoder::c1(char32_t u) {
  state_ = State::ground;
  switch (u) {
    case kCsi:
      state_ = State::csi;
      body_.clear();
      body_overflow_ = false;
      return;
    case kSs3:
      state_ = State::ss3;
      body_.clear();
      body_overflow_ = false;
      return;
    case kSs2: state_ = State::ss2; return;
    case kOsc:
    case kDcs:
    case kSos:
    case kPm:
    case kApc: state_ = State::string; return;
    default: return;
  }
}

// The unit after an Esc: a sequence's introducer, Alt-C, another Alt key, or
// another key.
void InputDecoder::after_escape(char32_t u) {
  state_ = State::ground;
  switch (u) {
    case '[': c1(kCsi); return;
    case 'O': c1(kSs3); return;
    case 'N': c1(kSs2); return;
    case ']': c1(kOsc); return;
    case 'P': c1(kDcs); return;
    case 'X': c1(kSos); return;
    case '^': c1(kPm); return;
    case '_': c1(kApc); return;
    case 'c':
    case 'C': typed(Key{KeyCode::alt_c, 0}); return;
    case kCan:
    case kSub: return;  // cancelled
    default:
      // Esc with a printable character is an Alt key, and only Alt-C is one
      // of ours: neither the Esc nor the character acts.
      if ((u >= 0x20 && u < 0x7F) || u >= 0xA0) return;
      // Esc before CR, Tab, DEL, another Esc or a C1 control: both count.
      typed(Key{KeyCode::escape, 0});
      ground(u);
      return;
  }
}

void InputDecoder::sequence_unit(char32_t u, bool ss3) {
  if (u < 0x80 && is_parameter_or_intermediate(static_cast<std::uint8_t>(u))) {
    if (body_.size() < kMaxBody) body_ += static_cast<char>(u);
    else body_overflow_ = true;
    return;
  }
  state_ = State::ground;
  if (u < 0x80 && is_final(static_cast<std::uint8_t>(u))) {
    sequence_end(static_cast<char>(u), ss3);
    return;
  }
  if (u == kCan || u == kSub) return;  // cancelled
  // An ESC or C1 control cuts it short and starts the next sequence; any
  // other control or a character is not part of a sequence after all.
  ground(u);
}

void InputDecoder::sequence_end(char final, bool ss3) {
  if (body_overflow_) return;  // longer than any key: nothing
  if (!ss3 && final == 'M' && body_.empty()) {
    state_ = State::mouse;  // X10 mouse report: button, column, row
    remaining_ = 3;
    return;
  }
  body_ += final;
  if (!ss3 && body_ == "200~") {
    paste_ = true;
    return;
  }
  if (!ss3 && body_ == "201~") {
    paste_ = false;  // also a late end marker, after a stall ended the paste: nothing
    return;
  }
  if (auto key = ss3 ? decode_ss3(body_) : decode_csi(body_)) typed(*key);
}

void InputDecoder::typed(Key key) {
  // Inside a paste only characters count (character() makes them pasted);
  // keys and controls there were never typed.
  if (paste_) return;
  keys_.push_back(key);
}

void InputDecoder::character(char32_t u) {
  if (u < 0x20 || (u >= 0x7F && u < 0xA0)) return;  // controls, C1 among them
  const std::optional<std::uint8_t> c = unicode_to_cp437(u);
  if (!c) return;
  if (paste_) keys_.push_back(Key::pasted_character(*c));
  else keys_.push_back(Key::character(*c));
}

}  // namespace zep
