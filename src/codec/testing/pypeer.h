// Test helper: decodes MessagePack byte strings with the Debian python3-msgpack
// module and returns Python's repr of each value (raw strings as bytes).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"

namespace codec::testing {

inline std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string Unhex(const std::string& h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(v(h[i]) * 16 + v(h[i + 1])));
  }
  return out;
}

// Runs one python process for the whole batch; the script gets hex lines on
// stdin and prints one repr per line ("ERR <text>" when the peer refuses one).
inline std::vector<std::string> PythonRun(const std::string& script, const std::vector<std::string>& inputs) {
  std::string in;
  for (const auto& s : inputs) in += Hex(s) + "\n";
  char path[] = "/tmp/codec-pyin-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  char spath[] = "/tmp/codec-pyscript-XXXXXX";
  int sfd = mkstemp(spath);
  FILE* sf = fdopen(sfd, "w");
  fwrite(script.data(), 1, script.size(), sf);
  fclose(sf);
  std::string cmd = std::string("/usr/bin/python3 ") + spath + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  if (!p) return out;
  char buf[65536];
  std::string line;
  while (fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  pclose(p);
  unlink(path);
  unlink(spath);
  return out;
}

inline std::vector<std::string> PythonDecode(const std::vector<std::string>& inputs) {
  return PythonRun(R"PY(
import sys, msgpack
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    try:
        print(repr(msgpack.unpackb(data, raw=True, strict_map_key=False)))
    except Exception as e:
        print("ERR " + type(e).__name__)
)PY",
                   inputs);
}

}  // namespace codec::testing
