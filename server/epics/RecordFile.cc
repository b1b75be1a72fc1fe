// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "RecordFile.h"

#include "llrf/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace tessavo {

  // Writes the generated records under a header into a ".new" file beside the target, then renames
  // it over recordFile, so that a failure at either step leaves the previous file as it was. Both
  // error paths remove the new file before they throw.
  void writeRecordFile(const std::string& records)
  {
    const std::time_t now = std::time(nullptr);
    char written[64];
    std::strftime(written, sizeof written, "%Y-%m-%d %H:%M:%S %z", std::localtime(&now));
    const std::string newFile = recordFile + ".new";
    {
      std::ofstream file(newFile, std::ios::trunc);
      file << "# The records that tessavo-server-epics serves in this deployment, made from " << configurationFile
           << "\n# and the application's variables at its start on " << written
           << ". The server writes this file at every\n# start; edits have no effect.\n\n"
           << records;
      // Closing flushes the buffer, so the check below sees a failed open, write or flush alike.
      file.close();
      if(!file) {
        // Copied first, since std::remove() may change errno.
        const int error = errno;
        std::remove(newFile.c_str());
        throw llrf::runtime_error(recordFile + ": cannot be written: " + std::strerror(error));
      }
    }
    if(std::rename(newFile.c_str(), recordFile.c_str()) != 0) {
      const int error = errno;
      std::remove(newFile.c_str());
      throw llrf::runtime_error(recordFile + ": cannot be written: " + std::strerror(error));
    }
  }

} // namespace tessavo
