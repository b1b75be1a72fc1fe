// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "SettingsFile.h"

#include <ChimeraTK/ControlSystemAdapter/PersistentDataStorage.h>

// The framework's header uses boost::fusion::at_key in its templates without including it.
#include <boost/fusion/include/at_key.hpp>

#include <map>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * The framework's store of the control system's inputs, which it restores from "<application>.persist" at start,
   * written exactly.
   *
   * ChimeraTK's own storage writes that file every 30 s and when it is destroyed, with floating-point values rounded
   * to six decimals: a scale of 1e-7 comes back as 0, which the rotation module then rejects, and most angles come
   * back changed. With a device connected, ChimeraTK's OPC UA adapter 05.01 also keeps the storage alive past the end
   * of the process (the thread that forwards the device module's void output holds the control system's PV manager
   * and is never ended), so a clean stop wrote nothing. This storage reads the file as the framework's does, writes no
   * file by itself, and write() writes the same file in the same format with every value as its reader reads it
   * back: floating-point values in their shortest exact form. It must never be destroyed: the framework's destructor
   * would write the rounded values last. It writes the XML itself rather than through libxml2, whose state the OPC UA
   * adapter cleans up before the last write, at the stop.
   */
  class ExactPersistentDataStorage : public ChimeraTK::PersistentDataStorage {
   public:
    /**
     * Reads "<application>.persist" from the working directory, if it exists, as `file` found it (checkSettingsFile(),
     * which refuses what the framework's reader cannot read), and takes `initialValues` (scalar doubles by variable
     * path) for the variables that it holds no value of: a deployment's first settings. An entry that cannot be used
     * counts as one the file does not hold; each is reported on standard error, naming the file, the variable and the
     * value.
     */
    explicit ExactPersistentDataStorage(const std::string& application, const SettingsFile& file = {},
                                        const std::map<std::string, double>& initialValues = {});

    /**
     * Writes the file when a value changed since the last write, into a temporary file that then replaces it, so
     * that the file is always complete; a temporary file that cannot be completed is removed. A floating-point value
     * that is not finite is not written: the value before it stays. Nothing is written before the application has
     * registered its variables. The first write keeps the file as it was beside it (keepSettingsFile()) where it drops
     * entries of it: those that cannot be used, and those of variables that the application does not have, which it
     * reports. Safe to call from one thread while the control system updates values; cheap when nothing changed, so
     * that it may be called often.
     *
     * \throws llrf::runtime_error when the file cannot be written, naming the file and the reason
     */
    void write();

    /** The settings file: "<application>.persist". */
    [[nodiscard]] const std::string& fileName() const { return _filename; }

   private:
    /** The current values of the variables that the application registered, as the file writes them. */
    std::vector<std::vector<std::string>> currentValues();

    /** Keeps the file as it was where the first write drops entries of it, and says which it drops. */
    void keepDroppedEntries();

    SettingsFile _file;
    std::vector<std::vector<std::string>> _written;
    bool _everWritten{false};
    bool _kept{false}; ///< whether the first write has kept what it drops
  };

} // namespace tessavo
