// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// What the server's in-process tests share: a working directory of their own, as the server reads and writes its
// files in the working directory.

#include <sys/stat.h>

#include <boost/test/unit_test.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testing {

  /** A new empty temporary directory, the working directory while this exists; removed with all it holds. */
  class WorkingDirectory {
   public:
    WorkingDirectory() : _previous(std::filesystem::current_path())
    {
      std::string pattern = (std::filesystem::temp_directory_path() / "tessavoServerTest.XXXXXX").string();
      if(::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
      }
      _path = pattern;
      std::filesystem::current_path(_path);
    }

    ~WorkingDirectory()
    {
      std::error_code ignored;
      std::filesystem::current_path(_previous, ignored);
      std::filesystem::remove_all(_path, ignored);
    }

    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    /** The absolute path of the directory. */
    [[nodiscard]] const std::filesystem::path& path() const { return _path; }

    /** Writes a file below the directory (and the directories it needs), replacing any earlier one. */
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) const
    {
      const auto file = _path / name;
      std::filesystem::create_directories(file.parent_path());
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        BOOST_REQUIRE_MESSAGE(out.good(), "cannot write " << file);
      }
      BOOST_REQUIRE(::chmod(file.c_str(), mode) == 0);
    }

   private:
    std::filesystem::path _previous;
    std::filesystem::path _path;
  };

  /** The raw board of the tests, a DeviceAccess ExceptionDummy with the fixed-point table registers of cavity1. */
  inline const std::string rawBoard = "(ExceptionDummy:1?map=" TESSAVO_SERVER_TEST_DATA "/board.map)";

  /** A dmap file naming the board "board", a logical name map onto rawBoard, which it names "boardRaw". */
  inline const std::string boardDmap = "board (logicalNameMap?map=" TESSAVO_SERVER_TEST_DATA "/board.xlmap)\n"
                                       "boardRaw " +
                                       rawBoard + "\n";

  /** The whole content of a file. */
  inline std::string readFile(const std::filesystem::path& file)
  {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

} // namespace testing
