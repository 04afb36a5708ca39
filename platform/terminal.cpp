#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "platform/input.h"
#include "platform/interrupt.h"

namespace zep {
namespace {

// PC colour number (0-7) to ANSI colour number.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A blocking key wait wakes this often to see whether a signal has come.
constexpr int kKeyPollMs = 100;
// Bytes taken from curses before they go to the decoder together.
constexpr std::size_t kReadChunk = 4096;

bool no_color_requested() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && v[0] != '\0';
}

InputTime clock_now() {
  return std::chrono::duration_cast<InputTime>(std::chrono::steady_clock::now().time_since_epoch());
}

// How the locale reads typed bytes 80h-FFh: UTF-8, or one byte a character
// (none at all in the C locale, whose set is ASCII).
InputCharset locale_charset() {
  InputCharset charset;
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0))
    return charset;
  charset.utf8 = false;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = static_cast<char>(b);
    wchar_t wc = 0;
    std::mbstate_t state{};
    if (std::mbrtowc(&wc, &c, 1, &state) == 1) charset.high[b - 0x80] = static_cast<char32_t>(wc);
  }
  return charset;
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

  // Every byte from the terminal goes through the decoder; curses only
  // hands them over (keypad off) and reports resizes.
  InputDecoder decoder;
  bool charset_known = false;  // the locale is read at the first key wait
  InputTime drained_at{0};     // when a read last found no byte waiting
  int quick_errors = 0;        // waits that failed at once, in a row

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

  // Waits up to `ms` (0: not at all) for bytes from the terminal and gives
  // the decoder all that have come. False when none came.
  bool read_input(int ms) {
    if (!charset_known) {
      decoder.set_charset(locale_charset());
      charset_known = true;
    }
    timeout(ms);
    const auto start = std::chrono::steady_clock::now();
    int c = getch();
    if (c == ERR) {
      drained_at = clock_now();
      if (ms >= 10) {
        // A terminal that has gone away fails every read at once; without
        // this the key wait would spin. Treat it as a hang-up.
        const auto took = std::chrono::steady_clock::now() - start;
        if (took < std::chrono::milliseconds(ms / 10 + 1)) {
          if (++quick_errors > 50) note_interrupt(SIGHUP);
        } else {
          quick_errors = 0;
        }
      }
      return false;
    }
    quick_errors = 0;
    // These bytes came after the last look that found none; however late we
    // looked again, that is no pause in the input.
    const InputTime since = drained_at;
    std::string bytes;
    timeout(0);
    for (;;) {
      if (c == KEY_RESIZE) resized();
      else if (c >= 0 && c <= 0xFF) bytes += static_cast<char>(c);
      if (bytes.size() >= kReadChunk) break;
      c = getch();
      if (c == ERR) {
        drained_at = clock_now();
        break;
      }
    }
    decoder.feed(bytes, clock_now(), since);
    return true;
  }

  // How long a key wait may sleep: until a signal should be looked for, or
  // until an unfinished sequence's pause is over.
  int wait_ms() const {
    int ms = kKeyPollMs;
    if (auto deadline = decoder.deadline()) {
      const auto left = (*deadline - clock_now()).count() + 1;
      if (left < ms) ms = left < 1 ? 1 : static_cast<int>(left);
    }
    return ms;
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
  // curses translates no keys: the decoder reads every byte itself.
  keypad(stdscr, FALSE);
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
    // As of the last look that found no input: a pause is one the terminal
    // made, never one this program took before looking.
    if (auto key = impl_->decoder.next_key(impl_->drained_at)) return *key;
    impl_->read_input(impl_->wait_ms());
  }
}

std::optional<Key> TerminalBackend::poll_key() {
  check_interrupt();
  if (!impl_->active) return std::nullopt;
  for (;;) {
    if (auto key = impl_->decoder.next_key(impl_->drained_at)) return key;
    if (!impl_->read_input(0)) return impl_->decoder.next_key(impl_->drained_at);
  }
}

void TerminalBackend::bell() {
  if (impl_->active) beep();
}

int TerminalBackend::video_mode() const { return impl_->mode; }

}  // namespace zep
