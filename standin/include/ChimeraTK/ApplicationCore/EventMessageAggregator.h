// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ApplicationCore.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace ChimeraTK {

  /**
   * A text output that an event-message aggregator can collect: it carries the tag aggregatableMessageTag. It starts
   * as the empty string; writing the same text twice publishes it twice.
   */
  class AggregatableMessage : public ScalarOutput<std::string> {
   public:
    AggregatableMessage(Module* owner, const std::string& name, std::string unit, const std::string& description,
                        const std::unordered_set<std::string>& tags = {})
        : ScalarOutput(owner, name, std::move(unit), description, tags)
    {
    }
    /** An unusable placeholder. */
    AggregatableMessage() = default;
    using ScalarOutput::ScalarOutput;
    using ScalarOutput::operator=;

    static constexpr std::string_view aggregatableMessageTag{"_ChimeraTK_AggregatableMessage"};
  };

} // namespace ChimeraTK
