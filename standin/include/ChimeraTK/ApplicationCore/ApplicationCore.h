// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Umbrella header of the stand-in framework. FanIn.h, UserInputValidator.h, EventMessageAggregator.h and
// TestFacility.h are not included: users include them themselves, as with the framework.
#include "../Exception.h"
#include "../OneDRegisterAccessor.h"
#include "../ReadAnyGroup.h"
#include "../ScalarRegisterAccessor.h"
#include "../TransferElementID.h"
#include "../VersionNumber.h"
#include "Application.h"
#include "ArrayAccessor.h"
#include "Module.h"
#include "ScalarAccessor.h"
