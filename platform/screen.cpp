// The 80x25 grid, pictures, colour strings, boxes and the key wait with its
// Alt-C pause. Every drawing call ends by presenting the grid, so a terminal
// back end can diff it and a headless one can count.

#include "platform/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/failure.h"
#include "platform/interrupt.h"

namespace zep {
namespace {

constexpr std::uint8_t kHorizontal = 0xC4;
constexpr std::uint8_t kVertical = 0xB3;
// Single-line frame of line(): corners and edges clockwise, no fill.
constexpr char kSingleFrame[] = "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3";

constexpr int kContinueColumn = 61;
// Keys kept while a loop runs; a keyboard buffer is never endless either.
constexpr std::size_t kTypeAheadKeys = 1024;

bool has_function(const Picture& p, char f) {
  for (char c : p.functions)
    if (upper_char(c) == f) return true;
  return false;
}

bool is_numeric_mask(std::string_view mask) {
  return mask.find_first_of("9#") != std::string_view::npos;
}

// A number right-justified in `width` with `decimals`; stars when it does not fit.
std::string fit_number(double n, int width, int decimals) {
  if (n == 0) n = 0;  // no "-0"
  char buf[400];
  std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, n);
  std::string s(buf);
  if (static_cast<int>(s.size()) > width) return std::string(static_cast<std::size_t>(width), '*');
  return s;
}

// Numbers shown without a picture: 10 wide, and
// two decimals only when there is a fraction.
std::string plain_number(double n) {
  if (n == 0) n = 0;
  char buf[400];
  if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 1e15)
    std::snprintf(buf, sizeof buf, "%10.0f", n);
  else std::snprintf(buf, sizeof buf, "%10.2f", n);
  return buf;
}

std::string through_mask(std::string_view text, const Picture& p) {
  std::string out;
  if (p.mask.empty()) {
    out = text;
  } else {
    const std::size_t n = std::min(text.size(), p.mask.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      switch (upper_char(p.mask[i])) {
        case '!': out += upper_char(text[i]); break;
        case 'X':
        case '9':
        case '#':
        case 'A':
        case 'N':
        case 'L':
        case 'Y': out += text[i]; break;
        default: out += p.mask[i]; break;  // a literal of the picture
      }
    }
  }
  if (has_function(p, '!'))
    for (char& c : out) c = upper_char(c);
  return out;
}

// Cells of [from, to] that lie in [0, limit).
bool clip(int& from, int& to, int limit) {
  from = std::max(from, 0);
  to = std::min(to, limit - 1);
  return from <= to;
}

bool on_screen(int row, int col) { return row >= 0 && row < kRows && col >= 0 && col < kCols; }

}  // namespace

Picture split_picture(std::string_view picture) {
  if (picture.empty() || picture[0] != '@') return {{}, picture};
  const auto blank = picture.find(' ');
  if (blank == std::string_view::npos) return {picture.substr(1), {}};
  return {picture.substr(1, blank - 1), picture.substr(blank + 1)};
}

std::string format_value(const Value& value, std::string_view picture) {
  const Picture p = split_picture(picture);
  switch (value.type) {
    case Type::logical: {
      const bool yes_no =
          p.mask.find_first_of("Yy") != std::string_view::npos || has_function(p, 'Y');
      if (yes_no) return value.logical ? "Y" : "N";
      return value.logical ? "T" : "F";
    }
    case Type::numeric: {
      if (!is_numeric_mask(p.mask)) return plain_number(value.number);
      const auto point = p.mask.find('.');
      const int decimals =
          point == std::string_view::npos ? 0 : static_cast<int>(p.mask.size() - point - 1);
      return fit_number(value.number, static_cast<int>(p.mask.size()), decimals);
    }
    case Type::character:
    case Type::date: break;
  }
  return through_mask(value.text, p);
}

Screen::Screen(Backend& backend) : backend_(backend) {}

void Screen::put(int row, int col, std::uint8_t ch, std::uint8_t attr) {
  if (!on_screen(row, col)) return;
  grid_[static_cast<std::size_t>(row * kCols + col)] = Cell{ch, attr};
}

Cell Screen::cell(int row, int col) const {
  if (!on_screen(row, col)) return Cell{};
  return grid_[static_cast<std::size_t>(row * kCols + col)];
}

std::string Screen::text(int row, int col, int count) const {
  std::string bytes;
  for (int c = col; c < col + count; ++c)
    if (on_screen(row, c)) bytes += static_cast<char>(cell(row, c).ch);
  return cp437_to_utf8(bytes);
}

void Screen::present() {
  if (present_holds_ > 0) {
    present_due_ = true;
    return;
  }
  backend_.present(grid_, cursor_row_, cursor_col_, cursor_visible_);
}

PresentBatch::PresentBatch(Screen& screen)
    : screen_(screen), exceptions_(std::uncaught_exceptions()) {
  ++screen_.present_holds_;
}

PresentBatch::~PresentBatch() noexcept(false) {
  if (--screen_.present_holds_ > 0 || !screen_.present_due_) return;
  screen_.present_due_ = false;
  if (std::uncaught_exceptions() == exceptions_) screen_.present();
}

void Screen::set_cursor(int row, int col) {
  cursor_row_ = std::clamp(row, 0, kRows - 1);
  cursor_col_ = std::clamp(col, 0, kCols - 1);
}

void Screen::show_cursor(bool visible) { cursor_visible_ = visible; }

void Screen::clear(Here here) {
  trace(here);
  grid_.fill(Cell{' ', colours_.standard});
  set_cursor(0, 0);
  present();
}

void Screen::paint(int row, int col, std::string_view text, std::uint8_t attr, Here here) {
  trace(here);
  // Only the visible part is walked, so a far-off column costs nothing.
  if (row >= 0 && row < kRows) {
    const long first = std::max<long>(col, 0);
    const long last =
        std::min<long>(static_cast<long>(col) + static_cast<long>(text.size()) - 1, kCols - 1);
    for (long c = first; c <= last; ++c)
      put(row, static_cast<int>(c),
          static_cast<std::uint8_t>(text[static_cast<std::size_t>(c - col)]), attr);
  }
  const long end = static_cast<long>(col) + static_cast<long>(text.size());
  set_cursor(row, static_cast<int>(std::clamp<long>(end, 0, kCols - 1)));
  present();
}

void Screen::say(int row, int col, std::string_view text, std::string_view picture, Here here) {
  paint(row, col, through_mask(text, split_picture(picture)), colours_.standard, here);
}

void Screen::say(int row, int col, const Value& value, std::string_view picture, Here here) {
  paint(row, col, format_value(value, picture), colours_.standard, here);
}

void Screen::box(Rect r, std::string_view box_string, Here here) {
  trace(here);
  auto piece = [&](std::size_t i) -> std::uint8_t {
    return i < box_string.size() ? static_cast<std::uint8_t>(box_string[i]) : ' ';
  };
  const std::uint8_t a = colours_.standard;
  const int top = std::min(r.top, r.bottom), bottom = std::max(r.top, r.bottom);
  const int left = std::min(r.left, r.right), right = std::max(r.left, r.right);

  // Interior first, so the frame is never overwritten by the fill.
  if (box_string.size() >= 9) {
    int r0 = top + 1, r1 = bottom - 1, c0 = left + 1, c1 = right - 1;
    if (clip(r0, r1, kRows) && clip(c0, c1, kCols))
      for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) put(row, col, piece(8), a);
  }
  // Edges. A one-row box is its top edge; a one-column box its left edge.
  {
    int c0 = left + 1, c1 = right - 1;
    if (clip(c0, c1, kCols))
      for (int col = c0; col <= c1; ++col) {
        put(top, col, piece(1), a);
        if (bottom != top) put(bottom, col, piece(5), a);
      }
    int r0 = top + 1, r1 = bottom - 1;
    if (clip(r0, r1, kRows))
      for (int row = r0; row <= r1; ++row) {
        put(row, left, piece(7), a);
        if (right != left) put(row, right, piece(3), a);
      }
  }
  // Corners: on a single row the right end takes the top-right corner, in a
  // single column the bottom end takes the bottom-left one.
  put(top, left, piece(0), a);
  if (right != left) put(top, right, piece(2), a);
  if (bottom != top) put(bottom, left, piece(6), a);
  if (bottom != top && right != left) put(bottom, right, piece(4), a);

  set_cursor(top + 1, left + 1);
  present();
}

void Screen::line(int row1, int col1, int row2, int col2, Here here) {
  trace(here);
  if (row1 == row2 || col1 == col2) {
    const bool across = row1 == row2;
    int from = across ? std::min(col1, col2) : std::min(row1, row2);
    int to = across ? std::max(col1, col2) : std::max(row1, row2);
    if (clip(from, to, across ? kCols : kRows))
      for (int i = from; i <= to; ++i) {
        if (across) put(row1, i, kHorizontal, colours_.standard);
        else put(i, col1, kVertical, colours_.standard);
      }
    present();
    return;
  }
  box(Rect{row1, col1, row2, col2}, kSingleFrame, here);
}

void Screen::set_colour(std::string_view colour_string, Here here) {
  trace(here);
  std::uint8_t* slots[] = {&colours_.standard, &colours_.enhanced, &colours_.border,
                           &colours_.background, &colours_.unselected};
  std::size_t slot = 0;
  std::size_t at = 0;
  while (slot < 5 && at <= colour_string.size()) {
    auto comma = colour_string.find(',', at);
    if (comma == std::string_view::npos) comma = colour_string.size();
    const std::string_view pair = colour_string.substr(at, comma - at);

    int colour[2] = {0, 0};
    int side = 0;
    bool bright = false, any = false;
    for (char c : pair) {
      switch (upper_char(c)) {
        case 'N': any = true; break;
        case 'B':
          colour[side] |= 1;
          any = true;
          break;
        case 'G':
          colour[side] |= 2;
          any = true;
          break;
        case 'R':
          colour[side] |= 4;
          any = true;
          break;
        case 'W':
          colour[side] |= 7;
          any = true;
          break;
        case '+':
          bright = true;
          any = true;
          break;
        case '/':
          side = 1;
          any = true;
          break;
        default: break;  // quotes, blanks and anything else
      }
    }
    if (any)
      *slots[slot] =
          static_cast<std::uint8_t>((colour[1] & 7) << 4 | (colour[0] & 7) | (bright ? 8 : 0));
    ++slot;
    at = comma + 1;
  }
}

void Screen::restore(const Grid& saved) {
  grid_ = saved;
  present();
}

void Screen::bell() {
  set_cursor(cursor_row_ + 1, 0);
  present();
  backend_.bell();
}

namespace {

bool continues(const Key& k) {
  return k.code == KeyCode::character && (k.ch == 'Y' || k.ch == 'y' || k.ch == 'T' || k.ch == 't');
}

}  // namespace

void Screen::pause(const Where& where) {
  LoopHookHold hold;
  const Grid saved = grid_;
  const int saved_row = cursor_row_, saved_col = cursor_col_;
  for (int c = 0; c < kCols; ++c) put(0, c, ' ', colours_.standard);
  const std::string report =
      "proc " + where.procedure + " line " + std::to_string(where.line) + ", paused...";
  for (std::size_t i = 0; i < report.size() && i < kCols; ++i)
    put(0, static_cast<int>(i), static_cast<std::uint8_t>(report[i]), colours_.standard);
  continue_prompt();
  present();
  // The answer is the next key typed after the Alt-C, so it comes from the
  // back end: any type-ahead was typed before it.
  Key answer;
  do {
    check_interrupt();
    answer = backend_.read_key();
    check_interrupt();
  } while (answer.pasted);  // a paste answers nothing
  if (!continues(answer)) {
    request_stop();
    throw ProgramExit{1, report};
  }
  std::copy(saved.begin(), saved.begin() + kCols, grid_.begin());
  cursor_row_ = saved_row;
  cursor_col_ = saved_col;
  present();
}

void Screen::continue_prompt() {
  constexpr std::string_view ask = "  Continue? ";
  for (std::size_t i = 0; i < ask.size(); ++i)
    put(0, kContinueColumn + static_cast<int>(i), static_cast<std::uint8_t>(ask[i]),
        colours_.standard);
  set_cursor(0, kContinueColumn + static_cast<int>(ask.size()));
}

Key Screen::wait_key() {
  LoopHookHold hold;
  check_interrupt();
  present();
  if (!type_ahead_.empty()) {
    const Key k = type_ahead_.front();
    type_ahead_.pop_front();
    return k;
  }
  const Key k = backend_.read_key();
  check_interrupt();
  return k;
}

Key Screen::inkey(Here here) {
  trace(here);
  for (;;) {
    const Key k = wait_key();
    // Only characters are ever pasted; a pasted key of another kind would
    // act as a typed one, so it is dropped here.
    if (k.pasted && k.code != KeyCode::character) continue;
    if (k.code != KeyCode::alt_c) return k;
    pause(current_where());
  }
}

void Screen::poll() {
  LoopHookHold hold;
  check_interrupt();
  while (const std::optional<Key> k = backend_.poll_key()) {
    if (k->code == KeyCode::alt_c && !k->pasted) pause(current_where());
    else if (type_ahead_.size() < kTypeAheadKeys) type_ahead_.push_back(*k);
    // else: the type-ahead is full and the key is lost, as in a keyboard buffer
  }
}

int Screen::bios_get_mode() const { return backend_.video_mode(); }

void Screen::bios_set_cursor(int row, int col) {
  bios_row_ = row;
  bios_col_ = col;
}

std::uint16_t Screen::bios_read_char_attr() const {
  const Cell c = cell(bios_row_, bios_col_);
  return static_cast<std::uint16_t>(c.attr << 8 | c.ch);
}

void Screen::bios_write_char_attr(std::uint8_t ch, std::uint8_t attr) {
  put(bios_row_, bios_col_, ch, attr);
  present();
}

}  // namespace zep
