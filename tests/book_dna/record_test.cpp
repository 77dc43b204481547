// The Book DNA record: its cache bytes, the enumeration readers and the wire words.
#include <gtest/gtest.h>

#include <string>

#include "book_dna/types.h"
#include "platform/binary.h"

namespace {

using namespace book_dna;
using nlohmann::json;

// Takes ints so that values above 0x7F need no cast at the call, and keeps zero bytes, at which a
// plain C string would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Eight bytes, lowest first, the form of counts and lengths in the record: 1 gives 01 followed by
// seven zeros.
std::string u64(std::uint64_t n) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}

// Every optional and list filled, so that every kind of field takes part in a round trip.
BookDNA full() {
  BookDNA d;
  d.length = Length::Epic;
  d.pacing = Pacing::Breakneck;
  d.structure = Structure::ReverseChronological;
  d.pov = PointOfView::MultiplePov;
  d.series_position = SeriesPosition::SeriesEnd;
  d.pub_era = PubEra::Contemporary;
  d.setting = Setting::Tropical;
  d.ending_type = EndingType::Cathartic;
  d.opening_energy = EmotionalEnergy::Low;
  d.ending_energy = EmotionalEnergy::High;
  // A present value whose word is "none"; the round trip must not turn it into an absent field.
  d.humor_type = HumorType::None;
  d.stakes_level = StakesLevel::Cosmic;
  d.protagonist_count = ProtagonistCount::OmniscientMany;
  d.prose_style = ProseStyle::Journalistic;
  d.series_dependency = SeriesDependency::MustStartAtOne;
  d.production = Production::Dramatized;
  d.narrator_performance = {"theatrical", "documentary"};
  // Zero but present, so decoding has to tell it from a missing score.
  d.audio_friendliness = 0;
  d.re_listen_value = 5;
  d.violence_level = 3;
  d.intimacy_level = 1;
  d.shelves = {"new-weird", "new-weird"};
  // One text with multi-byte characters and one empty text, the two cases where a length in
  // characters or a skipped entry would show.
  d.comp_authors = {"Ünal-Özkan", ""};
  d.comp_vibes = {"space opera meets heist"};
  d.tropes = {"heist"};
  d.themes = {"grief", "hope"};
  d.relationship_focus = {"none"};
  d.spectrums = {{"dark-light", -5}, {"world-density", 5}};
  d.moods = {{"tension", 10}, {"cozy", 1}};
  return d;
}

// Pins the exact layout, because entries already in a cache are read back by it. Moving or adding
// a field changes these numbers.
TEST(BookDnaRecord, CacheBytes) {
  const std::string empty = platform::bin::encode(BookDNA{});
  // Sixteen enumerations and four scores take one zero presence byte each, and nine lists take an
  // eight-byte zero count each: 20 + 72 = 92.
  EXPECT_EQ(empty, std::string(92, '\0'));

  BookDNA d;
  d.length = Length::Epic;
  d.setting = Setting::Tropical;
  d.spectrums = {{"dark-light", -3}};
  const std::string b = platform::bin::encode(d);
  // A present enumeration is the byte 1 and a four-byte index, lowest byte first.
  EXPECT_EQ(b.substr(0, 5), bytes({0x01, 0x03, 0x00, 0x00, 0x00}));        // length epic
  EXPECT_EQ(b.substr(5, 1), bytes({0x00}));                                // pacing absent
  // Length takes bytes 0 to 4 and the five absent fields after it one byte each, so setting starts
  // at 10.
  EXPECT_EQ(b.substr(10, 5), bytes({0x01, 0x13, 0x00, 0x00, 0x00}));        // setting tropical
  // One entry: the count, the text length 10, the text, and -3 as a signed byte, 0xFD.
  const std::string spectrum = u64(1) + bytes({0x0A, 0, 0, 0, 0, 0, 0, 0}) + "dark-light" + bytes({0xFD});
  // The spectrums end eight bytes before the end, as the empty mood list behind them is only its
  // count.
  EXPECT_EQ(b.substr(b.size() - 8 - spectrum.size(), spectrum.size()), spectrum);
  // Added to the empty record are two four-byte indexes, the text length, ten letters and one
  // value byte: 119 in all.
  EXPECT_EQ(b.size(), 92u + 4 + 4 + 8 + 10 + 1);

  for (const BookDNA& r : {BookDNA{}, d, full()}) {
    auto back = platform::bin::decode<BookDNA>(platform::bin::encode(r));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), r);
  }
}

TEST(BookDnaRecord, DecodingRefusesDamagedBytes) {
  const std::string good = platform::bin::encode(full());
  struct Case {
    const char* what;
    // Each input has the full length its layout calls for, so it is refused for the one bad value
    // and not for missing bytes. Indexes 4 and 20 lie one past "epic" (3) and "tropical" (19), and
    // with all enumerations absent the first list count sits at byte 16.
    std::string bytes;
  } cases[] = {
      {"length index 4", bytes({0x01, 0x04, 0, 0, 0}) + std::string(91, '\0')},
      {"presence byte 2", bytes({0x02}) + std::string(91, '\0')},
      {"setting index 20", std::string(6, '\0') + bytes({0x01, 20, 0, 0, 0}) + std::string(85, '\0')},
      {"huge list count", std::string(16, '\0') + u64(~0ull) + std::string(68, '\0')},
      {"text not UTF-8", std::string(16, '\0') + u64(1) + u64(1) + "\xFF" + std::string(68, '\0')},
  };
  for (const auto& c : cases) EXPECT_FALSE(platform::bin::decode<BookDNA>(c.bytes).ok()) << c.what;
  // Each shorter prefix must fail, down to the empty one, so a partly written entry is not taken
  // for a profile.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(platform::bin::decode<BookDNA>(good.substr(0, n)).ok()) << "cut at " << n;

  // Bytes behind a complete record are ignored.
  auto trailing = platform::bin::decode<BookDNA>(good + "extra bytes");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing.value(), full());

  // Scores are taken as stored.
  std::string nine = std::string(92, '\0');
  // Sixteen absent enumerations and one empty list count (16 + 8) put this score at byte 24. Its
  // single absent byte is replaced by two, presence and value. The 9 comes back as it is, although
  // the reply reader would limit it to 5.
  nine.replace(24, 1, bytes({0x01, 0x09}));  // audio_friendliness present, 9
  auto read = platform::bin::decode<BookDNA>(nine);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().audio_friendliness, std::optional<std::uint8_t>(9));
}

TEST(BookDnaRecord, EnumerationReaders) {
  EXPECT_EQ(read_enum<Length>(json("medium")), Length::Medium);
  EXPECT_EQ(read_enum<EmotionalEnergy>(json("medium")), EmotionalEnergy::Medium);
  EXPECT_EQ(read_enum<HumorType>(json("none")), HumorType::None);
  EXPECT_EQ(read_enum<EndingType>(json{{"hea", nullptr}}), EndingType::Hea);
  EXPECT_EQ(read_enum<Setting>(json("tropical")), Setting::Tropical);

  // Only the exact word counts, as text or as the single key of an object with the value null.
  // Other case, blanks, a list, a second key or a non-null value are refused.
  const json refused[] = {json("Medium"), json(" medium"), json("epic-ish"), json(1), json(true), json(nullptr),
                          json::array({"medium"}), json{{"medium", 1}}, json{{"medium", nullptr}, {"long", nullptr}},
                          json::object()};
  for (const auto& v : refused) EXPECT_FALSE(read_enum<Length>(v).has_value()) << v;
  EXPECT_FALSE(read_enum<HumorType>(json(nullptr)).has_value());
  EXPECT_FALSE(read_enum<EndingType>(json{{"hea", 1}}).has_value());
  EXPECT_FALSE(read_enum<Length>(json("high")).has_value());  // another enumeration's word

  // The words join their parts with hyphens, the same spelling that read_enum accepts.
  EXPECT_EQ(variant_name(PointOfView::MultiplePov), "multiple-pov");
  EXPECT_EQ(variant_name(HumorType::None), "none");
  EXPECT_EQ(variant_name(SeriesDependency::MustStartAtOne), "must-start-at-one");
}

}  // namespace
