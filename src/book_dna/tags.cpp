/*
 * Flattens a profile into "dna:" strings and swaps them into a book's tag list. dna_to_tags passes
 * each field to a Writer that appends to one local vector, so call order is tag order.
 * merge_dna_tags then replaces the old DNA tags as a block, relying on the prefix that every
 * string written here carries.
 */
#include "book_dna/tags.h"

namespace book_dna {
namespace {

// Holds a reference, so the vector must outlive the writer.
struct Writer {
  std::vector<std::string>& out;

  // An absent value adds nothing; PointOfView::MultiplePov under "pov" gives
  // "dna:pov:multiple-pov".
  template <class E>
  void word(std::string_view key, const std::optional<E>& v) {
    if (v) out.push_back("dna:" + std::string(key) + ":" + variant_name(*v));
  }
  void items(std::string_view key, const std::vector<std::string>& list) {
    for (const auto& item : list) out.push_back("dna:" + std::string(key) + ":" + item);
  }
  // A present 0 is still written, as "dna:violence-level:0"; only an absent score is skipped.
  void score(std::string_view key, const std::optional<std::uint8_t>& v) {
    if (v) out.push_back("dna:" + std::string(key) + ":" + std::to_string(unsigned{*v}));
  }
};

}  // namespace

std::vector<std::string> dna_to_tags(const BookDNA& d) {
  std::vector<std::string> out;
  Writer w{out};
  // Keys are tag spellings, not the JSON names: ending_type becomes "ending", humor_type "humor".
  w.word("length", d.length);
  w.word("pacing", d.pacing);
  w.word("structure", d.structure);
  w.word("pov", d.pov);
  w.word("series-position", d.series_position);
  w.word("pub-era", d.pub_era);
  w.word("setting", d.setting);
  w.word("ending", d.ending_type);
  w.word("opening-energy", d.opening_energy);
  w.word("ending-energy", d.ending_energy);
  w.word("humor", d.humor_type);
  w.word("stakes", d.stakes_level);
  w.word("protagonist", d.protagonist_count);
  w.word("prose", d.prose_style);
  w.word("series-dependency", d.series_dependency);
  w.word("production", d.production);
  w.items("narrator-performance", d.narrator_performance);
  w.score("audio-friendliness", d.audio_friendliness);
  w.score("re-listen-value", d.re_listen_value);
  w.score("violence-level", d.violence_level);
  w.score("intimacy-level", d.intimacy_level);
  w.items("shelf", d.shelves);
  w.items("comp-author", d.comp_authors);
  w.items("comp-vibe", d.comp_vibes);
  w.items("trope", d.tropes);
  w.items("theme", d.themes);
  w.items("relationship", d.relationship_focus);
  // The sign is kept: dark-light at -3 gives "dna:spectrum:dark-light:-3".
  for (const auto& s : d.spectrums)
    out.push_back("dna:spectrum:" + s.dimension + ":" + std::to_string(int{s.value}));
  for (const auto& m : d.moods)
    out.push_back("dna:mood:" + m.mood + ":" + std::to_string(unsigned{m.intensity}));
  return out;
}

// An empty dna_tags therefore strips the book's old DNA tags and adds none.
std::vector<std::string> merge_dna_tags(const std::vector<std::string>& existing,
                                        const std::vector<std::string>& dna_tags) {
  std::vector<std::string> out;
  out.reserve(existing.size() + dna_tags.size());
  for (const auto& t : existing)
    if (!is_dna_tag(t)) out.push_back(t);
  out.insert(out.end(), dna_tags.begin(), dna_tags.end());
  return out;
}

}  // namespace book_dna
