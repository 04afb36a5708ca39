#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>

#include "platform/interrupt.h"

namespace zep {
namespace {

// PC colour number (0-7) to ANSI colour number.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// curses' own wait for the rest of a key sequence after ESC; short, so a
// lone Esc is answered at once.
constexpr int kEscDelayMs = 25;
// Our further wait after curses has given up: a sequence split across reads
// (slow link, a multiplexer) still arrives within this.
constexpr int kEscFollowMs = 100;
// A blocking key wait wakes this often to see whether a signal has come.
constexpr int kKeyPollMs = 100;
// The longest CSI body we collect before dropping the sequence.
constexpr std::size_t kMaxCsiBody = 16;

// One input event as curses gives it.
struct Input {
  int kind;  // OK (a character), KEY_CODE_YES (a function key) or ERR
  wint_t code;
};

bool no_color_requested() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && v[0] != '\0';
}

std::optional<int> tilde_key_number(std::string_view params) {
  // "5" or "5;3" (modifiers after the semicolon are ignored).
  int n = 0;
  bool any = false;
  for (char c : params) {
    if (c == ';') break;
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    any = true;
    if (n > 999) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return n;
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

// The terminal in use, so a program that leaves through exit() rather than
// returning still gets its shell screen back.
SCREEN* screen_in_use = nullptr;

void restore_at_exit() {
  if (screen_in_use == nullptr) return;
  set_term(screen_in_use);
  endwin();
  screen_in_use = nullptr;
}

}  // namespace

std::optional<TerminalSize> terminal_size(int fd) {
  if (!isatty(fd)) return std::nullopt;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return TerminalSize{ws.ws_row, ws.ws_col};
}

CellLook cell_look(std::uint8_t attr, int video_mode, int colours) {
  CellLook look;
  const int fg = attr & 0x07;
  const bool bright = (attr & 0x08) != 0;
  const int bg = (attr >> 4) & 0x07;
  look.blink = (attr & 0x80) != 0;
  if (video_mode == 7) {
    // As a monochrome adapter shows it: black on black is invisible (the
    // intensity bit does not light it), black on white is reverse video,
    // blue foreground on black is underlined, everything else normal.
    if (fg == 0 && bg == 0) {
      look.invisible = true;
      look.blink = false;
    } else if (fg == 0 && bg == 7) {
      look.reverse = true;
      look.bold = bright;
    } else {
      look.underline = (fg == 1 && bg == 0);
      look.bold = bright;
    }
    return look;
  }
  look.bg = kAnsiOfPc[bg];
  look.fg = kAnsiOfPc[fg];
  if (bright) {
    if (colours >= 16)
      look.fg += 8;
    else
      look.bold = true;
  }
  return look;
}

std::optional<Key> decode_csi(std::string_view body) {
  if (body.empty()) return std::nullopt;
  const char final = body.back();
  const std::string_view params = body.substr(0, body.size() - 1);
  if (final == '~') {
    auto n = tilde_key_number(params);
    if (!n) return std::nullopt;
    switch (*n) {
      case 1: case 7: return Key{KeyCode::home, 0};
      case 4: case 8: return Key{KeyCode::end, 0};
      case 3: return Key{KeyCode::del, 0};
      case 5: return Key{KeyCode::page_up, 0};
      case 6: return Key{KeyCode::page_down, 0};
      default: return std::nullopt;
    }
  }
  // "A" or, with modifiers, "1;5A"; other parameters make it another key.
  if (!params.empty() && params.substr(0, 2) != "1;") return std::nullopt;
  return final_letter_key(final);
}

std::optional<Key> decode_ss3(std::string_view body) {
  if (body.size() != 1) return std::nullopt;
  if (body[0] == 'M') return Key{KeyCode::enter, 0};  // keypad Enter
  return final_letter_key(body[0]);
}

struct TerminalBackend::Impl {
  SCREEN* screen = nullptr;
  bool active = false;
  int mode = 3;
  int colours = 8;
  short pairs[16][8] = {};  // pair number per ANSI (fg, bg); 0 = not yet made
  short next_pair = 1;
  bool pairs_exhausted = false;

  Grid last{};           // the grid last given, for redraws
  Grid shown{};          // what the terminal shows now
  bool shown_valid = false;
  int cursor_row = 0, cursor_col = 0;
  bool cursor_visible = false;
  int curs_state = -1;   // the curs_set state sent last
  bool too_small = false;

  std::deque<Input> unread;  // input taken back after a look ahead
  int quick_errors = 0;      // reads that failed at once, in a row

  short pair_for(int fg, int bg) {
    short& p = pairs[fg & 15][bg & 7];
    if (p != 0 || pairs_exhausted) return p;
    if (next_pair >= COLOR_PAIRS || init_pair(next_pair, static_cast<short>(fg),
                                              static_cast<short>(bg)) == ERR) {
      // Out of pairs: the terminal's default colours for the rest.
      pairs_exhausted = true;
      return 0;
    }
    p = next_pair++;
    return p;
  }

  int shown_rows() const { return LINES >= kRows ? kRows : kRows - 1; }

  void draw_cell(int row, int col, Cell cell) {
    const CellLook look = cell_look(cell.attr, mode, colours);
    attr_t a = A_NORMAL;
    if (look.bold) a |= A_BOLD;
    if (look.underline) a |= A_UNDERLINE;
    if (look.reverse) a |= A_REVERSE;
    if (look.blink) a |= A_BLINK;
    short pair = 0;
    if (mode == 3) pair = pair_for(look.fg, look.bg);
    wchar_t text[2] = {look.invisible ? L' ' : static_cast<wchar_t>(cp437_to_unicode(cell.ch)), 0};
    if (text[0] < 0x20 || (text[0] >= 0x7F && text[0] < 0xA0)) text[0] = L' ';  // never a control
    cchar_t cc;
    setcchar(&cc, text, a, pair, nullptr);
    mvadd_wch(row, col, &cc);  // ERR at the bottom-right cell is harmless
  }

  void set_cursor_state(int state) {
    if (state == curs_state) return;
    curs_set(state);
    curs_state = state;
  }

  void draw() {
    if (too_small) return;
    const int rows = shown_rows();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kCols; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * kCols + c;
        if (!shown_valid || last[i] != shown[i]) draw_cell(r, c, last[i]);
      }
    shown = last;
    shown_valid = true;
    if (cursor_visible && cursor_row >= 0 && cursor_row < rows && cursor_col >= 0 &&
        cursor_col < kCols) {
      move(cursor_row, cursor_col);
      set_cursor_state(1);
    } else {
      set_cursor_state(0);
    }
    refresh();
  }

  void resized() {
    shown_valid = false;
    erase();
    clearok(curscr, TRUE);
    too_small = LINES < kRows - 1 || COLS < kCols;
    if (too_small) {
      set_cursor_state(0);
      if (LINES > 0 && COLS > 0) mvaddnstr(0, 0, "terminal too small: needs 80x24", COLS);
      refresh();
      return;
    }
    draw();
  }

  // The next input event, waiting up to `ms` (0: not at all).
  Input next_input(int ms) {
    if (!unread.empty()) {
      Input in = unread.front();
      unread.pop_front();
      return in;
    }
    wint_t wc = 0;
    timeout(ms);
    const auto start = std::chrono::steady_clock::now();
    const int kind = get_wch(&wc);
    if (kind == ERR && ms > 0) {
      // A terminal that has gone away fails every read at once; without
      // this the key wait would spin. Treat it as a hang-up.
      const auto took = std::chrono::steady_clock::now() - start;
      if (took < std::chrono::milliseconds(ms / 10 + 1)) {
        if (++quick_errors > 50) note_interrupt(SIGHUP);
      } else {
        quick_errors = 0;
      }
    } else if (kind != ERR) {
      quick_errors = 0;
    }
    return Input{kind, wc};
  }

  // After an ESC: Esc itself, Alt-C, or a whole CSI/SS3 sequence.
  std::optional<Key> after_escape() {
    Input in = next_input(kEscFollowMs);
    if (in.kind == ERR) return Key{KeyCode::escape, 0};
    if (in.kind == OK && (in.code == L'c' || in.code == L'C')) return Key{KeyCode::alt_c, 0};
    if (in.kind == OK && in.code == L'[') {
      std::string body;
      for (;;) {
        Input b = next_input(kEscFollowMs);
        if (b.kind == ERR) return std::nullopt;  // cut short: drop it
        if (b.kind != OK || b.code < 0x20 || b.code > 0x7E) {
          unread.push_front(b);  // not part of a sequence after all
          return std::nullopt;
        }
        body += static_cast<char>(b.code);
        // The Linux console's F1-F5 are ESC [ [ A-E: one more byte follows.
        if (body == "[") continue;
        if (b.code >= 0x40) return decode_csi(body);
        if (body.size() >= kMaxCsiBody) return std::nullopt;
      }
    }
    if (in.kind == OK && in.code == L'O') {
      Input b = next_input(kEscFollowMs);
      if (b.kind == ERR) return std::nullopt;
      if (b.kind != OK || b.code < 0x20 || b.code > 0x7E) {
        unread.push_front(b);
        return std::nullopt;
      }
      return decode_ss3(std::string(1, static_cast<char>(b.code)));
    }
    // Esc followed by some other key: both count.
    unread.push_front(in);
    return Key{KeyCode::escape, 0};
  }

  std::optional<Key> translate(Input in) {
    if (in.kind == KEY_CODE_YES) {
      switch (in.code) {
        case KEY_UP: return Key{KeyCode::up, 0};
        case KEY_DOWN: return Key{KeyCode::down, 0};
        case KEY_LEFT: return Key{KeyCode::left, 0};
        case KEY_RIGHT: return Key{KeyCode::right, 0};
        case KEY_HOME: case KEY_A1: case KEY_FIND: return Key{KeyCode::home, 0};
        case KEY_END: case KEY_C1: case KEY_SELECT: return Key{KeyCode::end, 0};
        case KEY_PPAGE: case KEY_A3: return Key{KeyCode::page_up, 0};
        case KEY_NPAGE: case KEY_C3: return Key{KeyCode::page_down, 0};
        case KEY_ENTER: return Key{KeyCode::enter, 0};
        case KEY_BACKSPACE: return Key{KeyCode::backspace, 0};
        case KEY_DC: return Key{KeyCode::del, 0};
        case KEY_RESIZE: resized(); return std::nullopt;
        default: return std::nullopt;
      }
    }
    if (in.kind != OK) return std::nullopt;
    const wint_t c = in.code;
    if (c == 27) return after_escape();
    if (c == L'\r' || c == L'\n') return Key{KeyCode::enter, 0};
    if (c == L'\t') return Key{KeyCode::tab, 0};
    if (c == 127 || c == 8) return Key{KeyCode::backspace, 0};
    if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return std::nullopt;
    if (auto b = unicode_to_cp437(static_cast<char32_t>(c))) return Key::character(*b);
    return std::nullopt;
  }
};

TerminalBackend::TerminalBackend() : impl_(std::make_unique<Impl>()) {
  std::setlocale(LC_ALL, "");
  impl_->screen = newterm(nullptr, stdout, stdin);
  if (impl_->screen == nullptr) throw std::runtime_error("unusable terminal type");
  set_term(impl_->screen);
  impl_->active = true;
  static const bool exit_hook = std::atexit(restore_at_exit) == 0;
  (void)exit_hook;
  screen_in_use = impl_->screen;
  // cbreak rather than raw: Ctrl-C stays a signal and ends the program cleanly.
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  set_escdelay(kEscDelayMs);
  if (has_colors() && !no_color_requested() && start_color() == OK) {
    impl_->mode = 3;
    impl_->colours = COLORS;
  } else {
    impl_->mode = 7;
  }
  impl_->set_cursor_state(0);
  impl_->too_small = LINES < kRows - 1 || COLS < kCols;
  erase();
  refresh();
}

TerminalBackend::~TerminalBackend() { restore(); }

void TerminalBackend::restore() {
  if (!impl_->active) return;
  impl_->active = false;
  screen_in_use = nullptr;
  curs_set(1);
  endwin();
  delscreen(impl_->screen);
  impl_->screen = nullptr;
  std::fflush(stdout);
}

TerminalSize TerminalBackend::size() const { return TerminalSize{LINES, COLS}; }

void TerminalBackend::present(const Grid& grid, int cursor_row, int cursor_col,
                              bool cursor_visible) {
  if (!impl_->active) return;
  impl_->last = grid;
  impl_->cursor_row = cursor_row;
  impl_->cursor_col = cursor_col;
  impl_->cursor_visible = cursor_visible;
  impl_->draw();
}

Key TerminalBackend::read_key() {
  for (;;) {
    check_interrupt();
    if (!impl_->active) throw ProgramExit{1};  // no terminal left to ask
    Input in = impl_->next_input(kKeyPollMs);
    if (in.kind == ERR) continue;
    if (auto key = impl_->translate(in)) return *key;
  }
}

std::optional<Key> TerminalBackend::poll_key() {
  check_interrupt();
  if (!impl_->active) return std::nullopt;
  for (;;) {
    Input in = impl_->next_input(0);
    if (in.kind == ERR) return std::nullopt;
    if (auto key = impl_->translate(in)) return key;
  }
}

void TerminalBackend::bell() {
  if (impl_->active) beep();
}

int TerminalBackend::video_mode() const { return impl_->mode; }

}  // namespace zep
