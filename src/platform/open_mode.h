// The stdio mode strings OpenFile takes, read once for both platforms' OS calls.
#pragma once

namespace quorbel::platform {

struct OpenMode {
  bool read = false;        // "r" or "+"
  bool write = false;       // "w" or "+"
  bool create = false;      // "w": created when missing
  bool truncate = false;    // "w" without "x": cut to zero length once checked
  bool exclusive = false;   // "x": only a name that is free
  bool binary = false;      // "b"
  // The mode for the stream put over the opened file: the given one without "x"
  // (creation and truncation are done by then).
  char stream_mode[4] = {};
};

// "r", "r+", "w", "w+", each with an optional "b" and, for "w", an optional "x"; the
// letters after the first in any order. False for anything else.
inline bool ParseOpenMode(const char* mode, OpenMode* out) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w')) return false;
  OpenMode m;
  const bool w = mode[0] == 'w';
  bool plus = false;
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    bool* flag = *c == '+' ? &plus : *c == 'b' ? &m.binary : *c == 'x' && w ? &m.exclusive : nullptr;
    if (flag == nullptr || *flag) return false;
    *flag = true;
  }
  m.read = !w || plus;
  m.write = w || plus;
  m.create = w;
  m.truncate = w && !m.exclusive;
  int n = 0;
  m.stream_mode[n++] = mode[0];
  if (m.binary) m.stream_mode[n++] = 'b';
  if (plus) m.stream_mode[n++] = '+';
  *out = m;
  return true;
}

}  // namespace quorbel::platform
