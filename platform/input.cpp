#include "platform/input.h"

namespace zep {
namespace {

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kEsc = 0x1B;

// No key's sequence body is longer; a longer one is still swallowed whole,
// but its bytes are not kept.
constexpr std::size_t kMaxBody = 32;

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
  if (state_ != State::ground) return last_byte_ + kSequencePause;
  if (paste_) return last_byte_ + kPasteQuiet;
  return std::nullopt;
}

void InputDecoder::expire(InputTime now) {
  const InputTime quiet = now - last_byte_;
  if (state_ != State::ground && quiet >= kSequencePause) {
    if (state_ == State::escape) typed(Key{KeyCode::escape, 0});
    state_ = State::ground;  // anything else unfinished is dropped
  }
  if (paste_ && state_ == State::ground && quiet >= kPasteQuiet) paste_ = false;
}

void InputDecoder::byte(std::uint8_t b) {
  switch (state_) {
    case State::ground: ground(b); return;

    case State::escape: after_escape(b); return;

    case State::csi:
      if (body_.empty() && !body_overflow_ && b == '[') {
        state_ = State::csi_bracket;
        return;
      }
      sequence_byte(b, false);
      return;

    case State::csi_bracket:
      if (is_final(b)) {
        state_ = State::ground;  // no key of ours
        return;
      }
      state_ = State::ground;
      byte(b);  // not part of a sequence after all
      return;

    case State::ss3: sequence_byte(b, true); return;

    case State::mouse:
      if (--remaining_ == 0) state_ = State::ground;
      return;

    case State::string:
      if (b == kBel || b == kCan || b == kSub) state_ = State::ground;
      else if (b == kEsc) state_ = State::string_escape;
      return;  // anything else is the string's content

    case State::string_escape:
      if (b == '\\' || b == kCan || b == kSub) {
        state_ = State::ground;
        return;
      }
      // An escape sequence cuts the unfinished string short.
      state_ = State::escape;
      byte(b);
      return;

    case State::utf8: utf8_continuation(b); return;
  }
}

// The byte after an Esc: a sequence's introducer, Alt-C, or another key.
void InputDecoder::after_escape(std::uint8_t b) {
  state_ = State::ground;
  switch (b) {
    case '[':
      state_ = State::csi;
      body_.clear();
      body_overflow_ = false;
      return;
    case 'O':
      state_ = State::ss3;
      body_.clear();
      body_overflow_ = false;
      return;
    case ']':
    case 'P':
    case '_':
    case '^': state_ = State::string; return;
    case 'c':
    case 'C': typed(Key{KeyCode::alt_c, 0}); return;
    case kCan:
    case kSub: return;  // cancelled
    default:
      // Esc followed by another key: both count.
      typed(Key{KeyCode::escape, 0});
      ground(b);
      return;
  }
}

// A byte inside a UTF-8 character: the character once its last byte is in.
void InputDecoder::utf8_continuation(std::uint8_t b) {
  if (b < 0x80 || b > 0xBF) {
    state_ = State::ground;  // the character is cut short: dropped
    ground(b);
    return;
  }
  code_point_ = (code_point_ << 6) | (b & 0x3F);
  if (--remaining_ > 0) return;
  state_ = State::ground;
  if (code_point_ >= min_code_point_ && code_point_ <= 0x10FFFF &&
      (code_point_ < 0xD800 || code_point_ > 0xDFFF))
    character(code_point_);
}

void InputDecoder::ground(std::uint8_t b) {
  if (b == kEsc) {
    state_ = State::escape;
    return;
  }
  if (b >= 0x20 && b < 0x7F) {
    character(b);
    return;
  }
  if (b < 0x80) {
    switch (b) {
      case '\r':
      case '\n': typed(Key{KeyCode::enter, 0}); return;
      case '\t': typed(Key{KeyCode::tab, 0}); return;
      case 0x7F:
      case 0x08: typed(Key{KeyCode::backspace, 0}); return;
      default: return;  // other controls, Ctrl-S and Ctrl-Q among them, are no keys
    }
  }
  if (!charset_.utf8) {
    if (char32_t u = charset_.high[b - 0x80]) character(u);
    return;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    remaining_ = 1;
    code_point_ = b & 0x1F;
    min_code_point_ = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    remaining_ = 2;
    code_point_ = b & 0x0F;
    min_code_point_ = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    remaining_ = 3;
    code_point_ = b & 0x07;
    min_code_point_ = 0x10000;
  } else {
    return;  // a continuation byte on its own (80h-BFh, 9Bh among them), or no UTF-8
  }
  state_ = State::utf8;
}

void InputDecoder::sequence_byte(std::uint8_t b, bool ss3) {
  if (is_parameter_or_intermediate(b)) {
    if (body_.size() < kMaxBody) body_ += static_cast<char>(b);
    else body_overflow_ = true;
    return;
  }
  if (is_final(b)) {
    state_ = State::ground;
    sequence_end(b, ss3);
    return;
  }
  state_ = State::ground;
  if (b == kCan || b == kSub) return;  // cancelled
  if (b == kEsc) {
    state_ = State::escape;  // cut short by the next sequence
    return;
  }
  ground(b);  // a control or non-ASCII byte: not part of a sequence after all
}

void InputDecoder::sequence_end(std::uint8_t final, bool ss3) {
  if (body_overflow_) return;  // longer than any key: nothing
  if (!ss3 && final == 'M' && body_.empty()) {
    state_ = State::mouse;  // X10 mouse report: button, column, row
    remaining_ = 3;
    return;
  }
  body_ += static_cast<char>(final);
  if (!ss3 && body_ == "200~") {
    paste_ = true;
    return;
  }
  if (!ss3 && body_ == "201~") {
    paste_ = false;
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
