// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <map>
#include <optional>
#include <string>

namespace tessavo {

  /** The settings file "<application>.persist" of the working directory, as a start finds it. */
  struct SettingsFile {
    std::string name; ///< "tessavoServer.persist"
    /** The file as it was, where there is one: what is kept beside it before a write drops an entry of it. */
    std::optional<std::string> text;
    /** Each variable that the file holds, by path, as it gives it: "'2' (int32)". */
    std::map<std::string, std::string> entries;
    /**
     * The entries that cannot be used, by path, each with why: of an input that the configuration declares (a scale or
     * an angle of a rotation or of the common calibration), one that is not exactly one finite double, a scale above
     * 0, as the rotation takes them (a scale beyond its maximumScale is taken, and in alarm, as a client's write, but
     * on a control system that refuses writes beyond the drive limits); of any variable, a type the framework does not
     * know or a value that is not exactly one of its type. A server starts as if the file held none of them.
     */
    std::map<std::string, std::string> unusable;
  };

  /**
   * Reads and checks the settings file of the working directory for the application `name`, where there is one,
   * before anything of the server exists: the framework's own reader, which restores the settings in the application,
   * ends the process on a file it cannot parse and crashes on an element without the attributes it reads. A file that
   * is not a regular file, cannot be read, is not well-formed XML, has no <PersistentData> root, or holds anything but
   * <variable name= type=> elements of <val i= v=> elements, each index a whole number and each variable once, is
   * refused. And since a server writes the file and cannot write it without its deployment directory, a directory in
   * which "<name>.persist.new", the file's next version, cannot be made is refused too; a partial one that a server
   * which died left is removed.
   *
   * `limitedBy` names the control system that refuses a write beyond an input's drive limits, as Tango's max_value
   * does: it cannot take a setting beyond them either. Empty where the control system takes them.
   *
   * \throws llrf::runtime_error naming the file and what is wrong with it
   */
  SettingsFile checkSettingsFile(const std::string& name, const ServerConfiguration& configuration,
                                 const std::string& limitedBy = {});

  /**
   * Keeps the file as it was beside it, under "<name>.unusable-<UTC time>", before a write drops entries of it that
   * cannot be used; returns that name.
   *
   * \throws llrf::runtime_error naming the file when it cannot be written
   */
  std::string keepSettingsFile(const SettingsFile& file);

} // namespace tessavo
