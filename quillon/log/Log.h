#pragma once

// The {fmt} front end in one include: quillon::Logger, quillon::Field, the QUILLON_* macros,
// the one-line loggers (quillon::file_logger, quillon::info, ...) and the writer options it is
// meant to be built with (TWriterOptions::FrontEnd()).

#include "quillon/core/WriterOptions.h" // IWYU pragma: export
#include "quillon/log/Field.h"          // IWYU pragma: export
#include "quillon/log/Logger.h"         // IWYU pragma: export
#include "quillon/log/Loggers.h"        // IWYU pragma: export
#include "quillon/log/Macros.h"         // IWYU pragma: export
