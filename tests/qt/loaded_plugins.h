// Which libqxim.so files this process has loaded, from its own memory map:
// the tests prove they read through the build tree's plugin and no
// installed one, and qt_read says which it used.
#pragma once

#include <fstream>
#include <set>
#include <string>

inline std::set<std::string> LoadedXimPlugins() {
  std::set<std::string> paths;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = "/libqxim.so";
    if (path.size() >= name.size() &&
        path.compare(path.size() - name.size(), name.size(), name) == 0)
      paths.insert(path);
  }
  return paths;
}
