/*
 * Serves a fixed table of selectable providers, built at compile time, as a read-only view without
 * copying.
 */
#include "custom_providers/available.h"

#include <array>

namespace custom_providers {
namespace {

// The size is part of the type, so an entry added without raising it does not compile. An id may
// carry an option after a slash, as the two "storytel" entries do.
constexpr std::array<AggregatorProvider, 10> kProviders{{
    {"goodreads", "Goodreads", "Best for series info, ratings, descriptions"},
    {"hardcover", "Hardcover", "Modern book database, clean data"},
    {"storytel/language:en", "Storytel (English)", "Audiobook-specific metadata"},
    {"storytel/language:de", "Storytel (German)", "German audiobooks"},
    {"librivox", "LibriVox", "Public domain audiobooks"},
    {"ardaudiothek", "ARD Audiothek", "German public broadcaster"},
    {"audioteka/lang:pl", "Audioteka (Polish)", "Polish audiobooks"},
    {"bigfinish", "Big Finish", "Doctor Who and other audio dramas"},
    {"bookbeat/market:austria", "BookBeat", "Audiobook streaming service"},
    {"graphicaudio", "Graphic Audio", "Full-cast audio productions"},
}};

}  // namespace

std::span<const AggregatorProvider> get_available_abs_agg_providers() { return kProviders; }

}  // namespace custom_providers
