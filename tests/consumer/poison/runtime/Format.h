#pragma once
// A consumer's own header with a name that the library also uses; the library must never
// pick it up.
#error "the consumer's runtime/Format.h was included by the library"
