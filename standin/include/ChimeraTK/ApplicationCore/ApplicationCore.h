// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Umbrella header of the stand-in framework.
#include "../Exception.h"
