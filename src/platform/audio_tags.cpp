/*
 * Reads the tags, length, bitrate and sample rate of one audio file through TagLib and turns each
 * tag format into the same kind of keyed item list. read() opens the path, picks a type from the
 * extension and hands the descriptor to read_as(), which for MPEG, FLAC, Ogg and APE probes a
 * bounded part of the stream before it builds the TagLib file object. The per-format readers map
 * native names to generic keys through the tables below. Where raw tag bytes are at hand they are
 * parsed a second time, so that empty values are kept. The accessors at the end, such as title()
 * and year(), work on the finished items and touch no file.
 */
#include "platform/audio_tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <utility>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/privateframe.h>
#include <taglib/speexfile.h>
#include <taglib/tfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "platform/text.h"

namespace platform::audio_tags {
namespace {

// One row of a mapping table. Both views point at string literals, so rows and lookup results stay
// valid for the whole run.
struct KeyName {
  // Compared byte for byte: rows of kFieldNames must be in upper case, because callers pass
  // upper-cased text, while MP4 atoms and RIFF ids keep their exact case.
  std::string_view native;
  // Several native names may share one generic key: "DISC" and "DISCNUMBER" both give
  // "DiscNumber", and a tag holding both yields two items with that key.
  std::string_view generic;
};

// ID3v2 frame identifiers with a generic meaning.
constexpr KeyName kId3v2Frames[] = {
    {"TALB", "AlbumTitle"}, {"TSST", "SetSubtitle"}, {"TIT1", "ContentGroup"},
    {"TIT2", "TrackTitle"}, {"TIT3", "TrackSubtitle"}, {"TOAL", "OriginalAlbumTitle"},
    {"TOPE", "OriginalArtist"}, {"TOLY", "OriginalLyricist"}, {"TSOA", "AlbumTitleSortOrder"},
    {"TSO2", "AlbumArtistSortOrder"}, {"TSOT", "TrackTitleSortOrder"},
    {"TSOP", "TrackArtistSortOrder"}, {"TSOC", "ComposerSortOrder"}, {"TPE2", "AlbumArtist"},
    {"TPE1", "TrackArtist"}, {"TEXT", "Lyricist"}, {"TCOM", "Composer"}, {"TPE3", "Conductor"},
    {"TPE4", "Remixer"}, {"TIPL", "MusicianCredits"}, {"TMCL", "MusicianCredits"},
    {"TPUB", "Publisher"}, {"TRSN", "InternetRadioStationName"},
    {"TRSO", "InternetRadioStationOwner"}, {"TPOS", "DiscNumber"}, {"TRCK", "TrackNumber"},
    {"POPM", "Popularimeter"}, {"TDRC", "RecordingDate"}, {"TYER", "Year"},
    {"TDRL", "ReleaseDate"}, {"TDOR", "OriginalReleaseDate"}, {"TSRC", "Isrc"},
    {"MVNM", "Movement"}, {"MVIN", "MovementNumber"}, {"TCMP", "FlagCompilation"},
    {"PCST", "FlagPodcast"}, {"TFLT", "FileType"}, {"TOWN", "FileOwner"},
    {"TDTG", "TaggingTime"}, {"TLEN", "Length"}, {"TOFN", "OriginalFileName"},
    {"TMED", "OriginalMediaType"}, {"TENC", "EncodedBy"}, {"TSSE", "EncoderSoftware"},
    {"TDEN", "EncodingTime"}, {"WOAF", "AudioFileUrl"}, {"WOAS", "AudioSourceUrl"},
    {"WCOM", "CommercialInformationUrl"}, {"WCOP", "CopyrightUrl"}, {"WOAR", "TrackArtistUrl"},
    {"WORS", "RadioStationUrl"}, {"WPAY", "PaymentUrl"}, {"WPUB", "PublisherUrl"},
    {"TCON", "Genre"}, {"TKEY", "InitialKey"}, {"TMOO", "Mood"}, {"TBPM", "Bpm"},
    {"TCOP", "CopyrightMessage"}, {"TDES", "PodcastDescription"},
    {"TCAT", "PodcastSeriesCategory"}, {"WFED", "PodcastUrl"}, {"TGID", "PodcastGlobalUniqueId"},
    {"TKWD", "PodcastKeywords"}, {"COMM", "Comment"}, {"TLAN", "Language"}, {"USLT", "Lyrics"},
    {"GRP1", "AppleId3v2ContentGroup"},
};

// Field names shared by Vorbis comments, APE tags and free-form MP4 / ID3v2 user items
// (compared in upper case).
constexpr KeyName kFieldNames[] = {
    {"ALBUM", "AlbumTitle"}, {"DISCSUBTITLE", "SetSubtitle"}, {"SHOWNAME", "ShowName"},
    {"GROUPING", "ContentGroup"}, {"TITLE", "TrackTitle"}, {"SUBTITLE", "TrackSubtitle"},
    {"ORIGINALALBUM", "OriginalAlbumTitle"}, {"ORIGINALARTIST", "OriginalArtist"},
    {"ORIGINALLYRICIST", "OriginalLyricist"}, {"ALBUMSORT", "AlbumTitleSortOrder"},
    {"ALBUMARTISTSORT", "AlbumArtistSortOrder"}, {"TITLESORT", "TrackTitleSortOrder"},
    {"ARTISTSORT", "TrackArtistSortOrder"}, {"SHOWSORT", "ShowNameSortOrder"},
    {"COMPOSERSORT", "ComposerSortOrder"}, {"ALBUMARTIST", "AlbumArtist"},
    {"ALBUM ARTIST", "AlbumArtist"}, {"ARTIST", "TrackArtist"}, {"ARRANGER", "Arranger"},
    {"WRITER", "Writer"}, {"COMPOSER", "Composer"}, {"CONDUCTOR", "Conductor"},
    {"DIRECTOR", "Director"}, {"ENGINEER", "Engineer"}, {"LYRICIST", "Lyricist"},
    {"DJMIXER", "MixDj"}, {"MIXER", "MixEngineer"}, {"PERFORMER", "Performer"},
    {"PRODUCER", "Producer"}, {"PUBLISHER", "Publisher"}, {"ORGANIZATION", "Publisher"},
    {"LABEL", "Label"}, {"REMIXER", "Remixer"}, {"DISCNUMBER", "DiscNumber"},
    {"DISC", "DiscNumber"}, {"DISCTOTAL", "DiscTotal"}, {"TOTALDISCS", "DiscTotal"},
    {"TRACKNUMBER", "TrackNumber"}, {"TRACK", "TrackNumber"}, {"TRACKTOTAL", "TrackTotal"},
    {"TOTALTRACKS", "TrackTotal"}, {"RATING", "Popularimeter"}, {"ITUNESADVISORY", "ParentalAdvisory"},
    {"DATE", "RecordingDate"}, {"YEAR", "Year"}, {"RELEASEDATE", "ReleaseDate"},
    {"ORIGINALDATE", "OriginalReleaseDate"}, {"ISRC", "Isrc"}, {"BARCODE", "Barcode"},
    {"CATALOGNUMBER", "CatalogNumber"}, {"WORK", "Work"}, {"MOVEMENTNAME", "Movement"},
    {"MOVEMENT", "MovementNumber"}, {"MOVEMENTTOTAL", "MovementTotal"},
    {"MUSICBRAINZ_TRACKID", "MusicBrainzRecordingId"},
    {"MUSICBRAINZ_RELEASETRACKID", "MusicBrainzTrackId"},
    {"MUSICBRAINZ_ALBUMID", "MusicBrainzReleaseId"},
    {"MUSICBRAINZ_RELEASEGROUPID", "MusicBrainzReleaseGroupId"},
    {"MUSICBRAINZ_ARTISTID", "MusicBrainzArtistId"},
    {"MUSICBRAINZ_ALBUMARTISTID", "MusicBrainzReleaseArtistId"},
    {"MUSICBRAINZ_WORKID", "MusicBrainzWorkId"}, {"COMPILATION", "FlagCompilation"},
    {"PODCAST", "FlagPodcast"}, {"ENCODED-BY", "EncodedBy"}, {"ENCODEDBY", "EncodedBy"},
    {"ENCODER", "EncoderSoftware"}, {"ENCODERSETTINGS", "EncoderSettings"},
    {"REPLAYGAIN_ALBUM_GAIN", "ReplayGainAlbumGain"}, {"REPLAYGAIN_ALBUM_PEAK", "ReplayGainAlbumPeak"},
    {"REPLAYGAIN_TRACK_GAIN", "ReplayGainTrackGain"}, {"REPLAYGAIN_TRACK_PEAK", "ReplayGainTrackPeak"},
    {"GENRE", "Genre"}, {"INITIALKEY", "InitialKey"}, {"KEY", "InitialKey"}, {"COLOR", "Color"},
    {"MOOD", "Mood"}, {"BPM", "Bpm"}, {"COPYRIGHT", "CopyrightMessage"}, {"LICENSE", "License"},
    {"PODCASTDESC", "PodcastDescription"}, {"PODCASTCATEGORY", "PodcastSeriesCategory"},
    {"PODCASTURL", "PodcastUrl"}, {"PODCASTID", "PodcastGlobalUniqueId"},
    {"PODCASTKEYWORDS", "PodcastKeywords"}, {"COMMENT", "Comment"}, {"DESCRIPTION", "Description"},
    {"LANGUAGE", "Language"}, {"SCRIPT", "Script"}, {"LYRICS", "Lyrics"},
    {"UNSYNCEDLYRICS", "Lyrics"},
};

// MP4 item atoms with a generic meaning; "----:<mean>:<name>" items go by their name.
constexpr KeyName kMp4Atoms[] = {
    {"\xc2\xa9" "alb", "AlbumTitle"}, {"tvsh", "ShowName"}, {"\xc2\xa9" "grp", "ContentGroup"},
    {"\xc2\xa9" "nam", "TrackTitle"}, {"soal", "AlbumTitleSortOrder"},
    {"soaa", "AlbumArtistSortOrder"}, {"sonm", "TrackTitleSortOrder"},
    {"soar", "TrackArtistSortOrder"}, {"sosn", "ShowNameSortOrder"}, {"soco", "ComposerSortOrder"},
    {"aART", "AlbumArtist"}, {"\xc2\xa9" "ART", "TrackArtist"}, {"\xc2\xa9" "wrt", "Composer"},
    {"\xc2\xa9" "pub", "Publisher"}, {"rtng", "ParentalAdvisory"},
    {"\xc2\xa9" "day", "RecordingDate"}, {"\xc2\xa9" "wrk", "Work"}, {"\xc2\xa9" "mvn", "Movement"},
    {"\xc2\xa9" "mvi", "MovementNumber"}, {"\xc2\xa9" "mvc", "MovementTotal"},
    {"cpil", "FlagCompilation"}, {"pcst", "FlagPodcast"}, {"\xc2\xa9" "enc", "EncodedBy"},
    {"\xc2\xa9" "too", "EncoderSoftware"}, {"\xc2\xa9" "gen", "Genre"}, {"tmpo", "IntegerBpm"},
    {"cprt", "CopyrightMessage"}, {"ldes", "PodcastDescription"}, {"catg", "PodcastSeriesCategory"},
    {"purl", "PodcastUrl"}, {"egid", "PodcastGlobalUniqueId"}, {"keyw", "PodcastKeywords"},
    {"\xc2\xa9" "cmt", "Comment"}, {"desc", "Description"}, {"\xc2\xa9" "lyr", "Lyrics"},
    {"xid ", "AppleXid"}, {"cnID", "AppleId"},
};

// RIFF INFO chunk identifiers with a generic meaning.
constexpr KeyName kRiffInfo[] = {
    {"IPRD", "AlbumTitle"}, {"INAM", "TrackTitle"}, {"IART", "TrackArtist"}, {"IWRI", "Writer"},
    {"IMUS", "Composer"}, {"IPRO", "Producer"}, {"IPRT", "TrackNumber"}, {"ITRK", "TrackNumber"},
    {"IFRM", "TrackTotal"}, {"ICRD", "RecordingDate"}, {"TLEN", "Length"}, {"ISRF", "OriginalMediaType"},
    {"ITCH", "EncodedBy"}, {"ISFT", "EncoderSoftware"}, {"IGNR", "Genre"},
    {"ICOP", "CopyrightMessage"}, {"ICMT", "Comment"}, {"ILNG", "Language"},
    {"IENG", "Engineer"},
};

// Taking the array by reference lets the compiler supply N, so a table can grow without a separate
// count to keep in step.
template <std::size_t N>
std::optional<std::string_view> lookup(const KeyName (&table)[N], std::string_view native) {
  // A linear scan where the first match wins; a second row with the same native name would never
  // be reached.
  for (const KeyName& k : table)
    if (k.native == native) return k.generic;
  return std::nullopt;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched and the result is still valid UTF-8 if the input was.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The argument true asks TagLib for UTF-8; with false it would give Latin-1 and lose other
// characters.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// An item under a generic key when the table knows the native key, else under the native key.
template <std::size_t N>
Item keyed(const KeyName (&table)[N], std::string_view native, std::string_view lookup_text) {
  // `native` is the name as stored and `lookup_text` the form the table uses, so "Album Artist" is
  // looked up as "ALBUM ARTIST" and becomes "AlbumArtist".
  Item it;
  if (auto g = lookup(table, lookup_text)) {
    it.key = std::string(*g);
  } else {
    // An unknown name keeps its stored spelling and is marked free_form. The mark matters because
    // a user field could itself be called "TrackTitle"; first() and texts() skip such items
    // instead of taking them for the generic key.
    it.key = std::string(native);
    it.free_form = true;
  }
  return it;
}

// Takes the base by value, so a caller can build one keyed item and reuse it for each value of a
// multi-value field.
Item text_item(Item base, std::string text, ValueKind kind = ValueKind::Text) {
  base.kind = kind;
  base.text = std::move(text);
  return base;
}

// Records only the size of the data; the bytes themselves, such as a cover picture, are not copied
// into the result.
Item binary_item(Item base, std::uint64_t bytes) {
  base.kind = ValueKind::Binary;
  base.byte_count = bytes;
  return base;
}

// "17" or "(17)" names an ID3v1 genre by number.
std::string id3_genre(const std::string& v) {
  std::string_view d = v;
  // The size test leaves "()" alone, so at least one character remains inside: "(17)" becomes
  // "17".
  if (d.size() > 2 && d.front() == '(' && d.back() == ')') d = d.substr(1, d.size() - 2);
  // Three digits are enough for an ID3v1 genre number, which is stored in one byte. The limit also
  // keeps std::stoi below from overflowing.
  if (d.empty() || d.size() > 3) return v;
  for (char c : d)
    if (c < '0' || c > '9') return v;
  // "17" gives "Rock". A number without a name, such as "999", gives an empty string, and the
  // stored text is then returned as it was.
  auto name = TagLib::ID3v1::genre(std::stoi(std::string(d)));
  return name.isEmpty() ? v : utf8(name);
}

// ---- values as stored ----
// TagLib leaves out empty text values of ID3v2 text frames and Vorbis comments when it parses
// them. The stored values are read here from the tag's own bytes, so that an empty title or
// genre shows; they are taken only where their non-empty values are exactly TagLib's.

std::uint32_t be32(const TagLib::ByteVector& b, std::size_t at) {
  // The cast through unsigned char stops a byte of 0x80 or more from being sign-extended where
  // char is signed. The caller must have checked that four bytes exist at `at`.
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[static_cast<unsigned int>(at + i)])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
// The little-endian twin of be32, used for Vorbis comment lengths and APE footers; the caller
// checks the bounds here too.
std::uint32_t le32(const TagLib::ByteVector& b, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[static_cast<unsigned int>(at + i)])); };
  return (u(3) << 24) | (u(2) << 16) | (u(1) << 8) | u(0);
}
std::uint32_t syncsafe(const TagLib::ByteVector& b, std::size_t at) {
  // ID3v2 sizes carry seven bits per byte, with the top bit left clear. The bytes 00 00 02 01 give
  // 2 * 128 + 1 = 257. The largest result is below 2^28, so adding header sizes cannot overflow.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 7) | (static_cast<unsigned char>(b[static_cast<unsigned int>(at + i)]) & 0x7f);
  return v;
}

// Bytes with every 0xFF 0x00 pair turned back into 0xFF.
TagLib::ByteVector unsynchronised(const TagLib::ByteVector& in) {
  TagLib::ByteVector out;
  for (unsigned int i = 0; i < in.size(); ++i) {
    out.append(in[i]);
    // Only the one zero after 0xFF is dropped: FF 00 E0 becomes FF E0, and FF 00 00 becomes FF 00.
    // An 0xFF as the last byte is kept as it is.
    if (static_cast<unsigned char>(in[i]) == 0xff && i + 1 < in.size() && in[i + 1] == 0) ++i;
  }
  return out;
}

// The texts of an ID3v2 text frame's body, empty ones included (a closing terminator is no value).
std::vector<std::string> text_fields(const TagLib::ByteVector& body) {
  std::vector<std::string> out;
  if (body.isEmpty()) return out;
  // The first byte of the body names the encoding. A value above 3 is not defined, so no texts are
  // returned and as_stored() will fall back on TagLib's list unless that is empty as well.
  const unsigned char enc = static_cast<unsigned char>(body[0]);
  if (enc > 3) return out;
  const bool wide = enc == 1 || enc == 2;
  const TagLib::String::Type type = enc == 0   ? TagLib::String::Latin1
                                    : enc == 1 ? TagLib::String::UTF16
                                    : enc == 2 ? TagLib::String::UTF16BE
                                               : TagLib::String::UTF8;
  // Starts with one empty piece, so a body holding nothing but the encoding byte gives one empty
  // text rather than none.
  std::vector<TagLib::ByteVector> pieces(1);
  const unsigned int step = wide ? 2 : 1;
  // Two-byte encodings advance two bytes at a time, so a zero byte that is half of a character is
  // not taken for a terminator. An odd byte left at the end is ignored.
  for (unsigned int i = 1; i + step - 1 < body.size(); i += step) {
    // Each terminator opens a new piece. The UTF-8 body 03 'A' 00 00 'B' gives "A", "" and "B",
    // where the middle one is the empty value TagLib would leave out.
    if (body[i] == 0 && (!wide || body[i + 1] == 0)) {
      pieces.emplace_back();
    } else {
      pieces.back().append(body.mid(i, step));
    }
  }
  // A terminator at the very end opened a piece that holds no value: 03 'A' 00 gives just "A".
  // Only one is removed, so 03 'A' 00 00 gives "A" and "".
  if (pieces.size() > 1 && pieces.back().isEmpty()) pieces.pop_back();
  for (const auto& p : pieces) out.push_back(p.isEmpty() ? std::string() : utf8(TagLib::String(p, type)));
  return out;
}

// The text frames (other than TXXX) of the ID3v2.3 or 2.4 tag that `head` starts with, in
// stored order: frame id and texts. Empty when there is none or it cannot be read.
using RawFrames = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Parses on its own and never reports an error: on a damaged frame it stops and returns what it
// has read so far. That is enough, since read_id3v2() uses these texts only where they agree with
// TagLib's.
RawFrames raw_text_frames(const TagLib::ByteVector& head) {
  RawFrames out;
  if (head.size() < 10 || !head.startsWith("ID3")) return out;
  const unsigned char major = static_cast<unsigned char>(head[3]), flags = static_cast<unsigned char>(head[5]);
  // ID3v2.2 frames have three-letter ids and six-byte headers, which the loop below could not
  // walk.
  if (major != 3 && major != 4) return out;
  const std::uint32_t size = syncsafe(head, 6);
  // The tag must be there in full. A file cut off inside its tag yields no frames here.
  if (head.size() < 10 + size) return out;
  TagLib::ByteVector data = head.mid(10, size);
  // In 2.3 unsynchronisation covers the whole tag, and frame sizes count the bytes before it was
  // applied. It must be undone before the frames are walked, or the offsets would drift.
  if (major == 3 && (flags & 0x80)) data = unsynchronised(data);
  std::size_t at = 0;
  if (flags & 0x40) {
    if (data.size() < 4) return out;
    // The size of the extended header leaves out its own four bytes in 2.3 but includes them in
    // 2.4, hence the 4 that is added for 2.3 alone.
    at = major == 3 ? 4 + be32(data, 0) : syncsafe(data, 0);
  }
  // A zero byte where a frame id would begin marks the start of the padding. The bound guarantees
  // a full ten-byte frame header, which the reads below rely on.
  while (at + 10 <= data.size() && data[static_cast<unsigned int>(at)] != 0) {
    const std::string id(data.data() + at, 4);
    // Frame sizes are plain 32-bit numbers in 2.3 and syncsafe in 2.4. Up to 127 the two agree, so
    // mixing them up would show only with longer frames.
    const std::uint32_t frame_size = major == 4 ? syncsafe(data, at + 4) : be32(data, at + 4);
    const unsigned char format = static_cast<unsigned char>(data[static_cast<unsigned int>(at + 9)]);
    // The loop condition keeps this subtraction from going below zero. A frame that claims to run
    // past the tag ends the walk, as no later offset can be relied on.
    if (frame_size > data.size() - at - 10) break;
    TagLib::ByteVector body = data.mid(static_cast<unsigned int>(at + 10), frame_size);
    // Moves on before any `continue` below, so a skipped frame cannot make the loop stand still.
    at += 10 + frame_size;
    // Compressed or encrypted frames are passed over, because their bodies are not readable text.
    // The two versions keep these flags in different bits.
    const bool packed = major == 3 ? (format & 0xc0) != 0 : (format & 0x0c) != 0;
    if (id[0] != 'T' || id == "TXXX" || packed) continue;
    // Optional fields stand between the frame header and the text: one byte for a group id in
    // either version, and in 2.4 four bytes for the data length. Left in place, they would be read
    // as the encoding byte and text.
    std::size_t skip = 0;
    if (major == 3 && (format & 0x20)) skip += 1;
    if (major == 4 && (format & 0x40)) skip += 1;
    if (major == 4 && (format & 0x01)) skip += 4;
    if (skip > body.size()) continue;
    body = body.mid(static_cast<unsigned int>(skip));
    // In 2.4 each frame is unsynchronised by itself and its size counts the stored bytes, so this
    // is undone only after the body has been cut out.
    if (major == 4 && ((format & 0x02) || (flags & 0x80))) body = unsynchronised(body);
    out.emplace_back(id, text_fields(body));
  }
  return out;
}

// Vorbis comments as stored: field name (upper case) -> values in stored order.
using RawFields = std::map<std::string, std::vector<std::string>>;
// The layout is a vendor string, a count and then the fields, each with a little-endian length in
// front. Returns nothing as soon as a length runs past the data, so the caller keeps TagLib's
// values instead of a partial list.
std::optional<RawFields> raw_comment_block(const TagLib::ByteVector& b, std::size_t at) {
  // Tests `at` before subtracting. A huge vendor length can put `at` beyond the end, and the
  // unsigned difference would then wrap to a large number.
  auto fits = [&](std::size_t n) { return at <= b.size() && n <= b.size() - at; };
  if (!fits(4)) return std::nullopt;
  // Steps over the vendor string and its length; whether that landed inside the data is checked by
  // the next line.
  at += 4 + static_cast<std::size_t>(le32(b, at));
  if (!fits(4)) return std::nullopt;
  std::uint32_t count = le32(b, at);
  at += 4;
  RawFields out;
  // The count comes from the file and may be far too large, but each round needs at least four
  // more bytes, so the loop ends with the data.
  while (count-- > 0) {
    if (!fits(4)) return std::nullopt;
    const std::uint32_t len = le32(b, at);
    at += 4;
    if (!fits(len)) return std::nullopt;
    const std::string field(b.data() + at, len);
    at += len;
    const std::size_t eq = field.find('=');
    // An entry without "=" has no name and is dropped, while "TITLE=" is kept with an empty value.
    // Only the first "=" splits, so a value may contain others.
    if (eq == std::string::npos) continue;
    out[upper_ascii(field.substr(0, eq))].push_back(field.substr(eq + 1));
  }
  return out;
}

// The VORBIS_COMMENT block of a FLAC stream (after an ID3v2 tag, if any).
std::optional<RawFields> raw_flac_comments(TagLib::IOStream& stream) {
  stream.seek(0);
  const TagLib::ByteVector head = stream.readBlock(10);
  long at = 0;
  if (head.size() == 10 && head.startsWith("ID3")) {
    // The size in an ID3v2 header leaves out the ten header bytes, and also the ten-byte footer
    // that flag 0x10 announces.
    at = 10 + static_cast<long>(syncsafe(head, 6)) + ((static_cast<unsigned char>(head[5]) & 0x10) ? 10 : 0);
  }
  stream.seek(at);
  if (stream.readBlock(4) != TagLib::ByteVector("fLaC")) return std::nullopt;
  at += 4;
  // The limit bounds the work on damaged data: a run of zeros reads as empty blocks of four bytes
  // each and could otherwise be followed to the end of a huge file.
  for (int blocks = 0; blocks < 1024; ++blocks) {
    stream.seek(at);
    const TagLib::ByteVector h = stream.readBlock(4);
    if (h.size() < 4) return std::nullopt;
    // A block header is one byte of type and flag followed by a 24-bit length, so the top byte is
    // masked off.
    const std::uint32_t len = be32(h, 0) & 0xffffff;
    // Type 4 is VORBIS_COMMENT. The first such block is the one used.
    if ((static_cast<unsigned char>(h[0]) & 0x7f) == 4) {
      const TagLib::ByteVector block = stream.readBlock(len);
      if (block.size() < len) return std::nullopt;
      return raw_comment_block(block, 0);
    }
    // The top bit marks the last metadata block; audio follows it, so there is no comment block
    // left to find.
    if (static_cast<unsigned char>(h[0]) & 0x80) return std::nullopt;
    at += 4 + static_cast<long>(len);
  }
  return std::nullopt;
}

// The values stored, when their non-empty ones are exactly TagLib's; else TagLib's.
std::vector<std::string> as_stored(std::vector<std::string> taglib_values, const std::vector<std::string>* stored) {
  // A null pointer means that no raw values were found for this field.
  if (!stored) return taglib_values;
  std::vector<std::string> non_empty;
  for (const auto& v : *stored)
    if (!v.empty()) non_empty.push_back(v);
  // With {"", "Rock"} stored and {"Rock"} from TagLib, the stored list is returned, empty value
  // included. If the non-empty texts differ in content, number or order, the raw parse is not used
  // at all.
  return non_empty == taglib_values ? *stored : taglib_values;
}

// Walks the frames in TagLib's order and adds one item per text value. `stored` holds the raw
// texts where the caller has the tag's bytes; without it TagLib's values stand and empty ones stay
// hidden.
Tag read_id3v2(TagLib::ID3v2::Tag& tag, const RawFrames& stored = {}) {
  using namespace TagLib::ID3v2;
  Tag out{"Id3v2", {}};
  // Pairs repeated frames in order: the first COMM-like repeat of a text id takes the first stored
  // entry with that id, the next one a later entry. It moves only on a match, so a frame missing
  // from `stored` does not disturb the rest.
  std::size_t next_stored = 0;
  for (Frame* frame : tag.frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    // The user frame class derives from TextIdentificationFrame, so it has to be tested first; the
    // same holds for UserUrlLinkFrame and UrlLinkFrame below. The description acts as the field
    // name, so "replaygain_track_gain" becomes "ReplayGainTrackGain".
    if (auto* user = dynamic_cast<UserTextIdentificationFrame*>(frame)) {
      Item base = keyed(kFieldNames, utf8(user->description()), upper_ascii(utf8(user->description())));
      auto values = user->fieldList();
      for (auto v = values.begin(); v != values.end(); ++v) {
        if (v == values.begin()) continue;  // the description
        out.items.push_back(text_item(base, utf8(*v)));
      }
    } else if (auto* text = dynamic_cast<TextIdentificationFrame*>(frame)) {
      Item base = keyed(kId3v2Frames, id, id);
      std::vector<std::string> values;
      for (const auto& v : text->fieldList()) values.push_back(utf8(v));
      const std::vector<std::string>* raw = nullptr;
      for (std::size_t k = next_stored; k < stored.size() && !raw; ++k) {
        if (stored[k].first != id) continue;
        raw = &stored[k].second;
        next_stored = k + 1;
      }
      // The raw comparison comes before the genre translation: after it, a stored "17" would no
      // longer equal TagLib's "17" and empty values would be lost.
      for (std::string value : as_stored(std::move(values), raw)) {
        if (id == "TCON") value = id3_genre(value);
        out.items.push_back(text_item(base, std::move(value)));
      }
    } else if (auto* user_url = dynamic_cast<UserUrlLinkFrame*>(frame)) {
      Item base = keyed(kFieldNames, utf8(user_url->description()),
                        upper_ascii(utf8(user_url->description())));
      out.items.push_back(text_item(base, utf8(user_url->url()), ValueKind::Locator));
    } else if (auto* url = dynamic_cast<UrlLinkFrame*>(frame)) {
      out.items.push_back(text_item(keyed(kId3v2Frames, id, id), utf8(url->url()), ValueKind::Locator));
    } else if (auto* comm = dynamic_cast<CommentsFrame*>(frame)) {
      out.items.push_back(text_item(keyed(kId3v2Frames, id, id), utf8(comm->text())));
    } else if (auto* lyrics = dynamic_cast<UnsynchronizedLyricsFrame*>(frame)) {
      out.items.push_back(text_item(keyed(kId3v2Frames, id, id), utf8(lyrics->text())));
    } else if (auto* pic = dynamic_cast<AttachedPictureFrame*>(frame)) {
      out.items.push_back(binary_item(keyed(kId3v2Frames, id, id), pic->picture().size()));
    } else if (auto* priv = dynamic_cast<PrivateFrame*>(frame)) {
      out.items.push_back(binary_item(keyed(kId3v2Frames, id, id), priv->data().size()));
    } else if (auto* obj = dynamic_cast<GeneralEncapsulatedObjectFrame*>(frame)) {
      out.items.push_back(binary_item(keyed(kId3v2Frames, id, id), obj->object().size()));
    } else {
      // Other frames are listed by size alone, so that they show up in the result. A POPM frame,
      // for example, arrives here and becomes a binary "Popularimeter" item.
      out.items.push_back(binary_item(keyed(kId3v2Frames, id, id), frame->size()));
    }
  }
  return out;
}

Tag read_id3v1(const TagLib::ID3v1::Tag& tag) {
  Tag out{"Id3v1", {}};
  // ID3v1 has fixed-width fields, so an empty one cannot be told from one never set; it adds no
  // item.
  auto add = [&](std::string_view key, std::string value) {
    if (value.empty()) return;
    out.items.push_back(text_item(Item{std::string(key)}, std::move(value)));
  };
  add("TrackTitle", utf8(tag.title()));
  add("TrackArtist", utf8(tag.artist()));
  add("AlbumTitle", utf8(tag.album()));
  // Zero is how TagLib reports a missing year, and a missing track below.
  if (tag.year() > 0) add("Year", std::to_string(tag.year()));
  add("Comment", utf8(tag.comment()));
  if (tag.track() > 0) add("TrackNumber", std::to_string(tag.track()));
  add("Genre", utf8(tag.genre()));
  return out;
}

// Collects TagLib's fields by name, replaces a field's values with the stored ones where
// as_stored() accepts them, and only then builds items. The map is ordered, so items come out
// sorted by field name, with each field's values in their stored order.
Tag read_xiph(TagLib::Ogg::XiphComment& tag, const std::optional<RawFields>& stored = std::nullopt) {
  Tag out{"VorbisComments", {}};
  RawFields fields;
  for (const auto& [name, values] : tag.fieldListMap()) {
    auto& list = fields[utf8(name)];
    for (const auto& v : values) list.push_back(utf8(v));
  }
  if (stored) {
    for (const auto& [field, values] : *stored) {
      // TagLib takes pictures out of the field list, so the raw text would look like a field it
      // lacks. They are added from pictureList() below.
      if (field == "METADATA_BLOCK_PICTURE" || field == "COVERART") continue;
      auto it = fields.find(field);
      // A field whose values are all empty is missing from TagLib's map. Its list is then empty,
      // which equals the non-empty stored values, so "TITLE=" ends up as an empty title.
      std::vector<std::string> taglib_values = it == fields.end() ? std::vector<std::string>{} : it->second;
      fields[field] = as_stored(std::move(taglib_values), &values);
    }
  }
  for (const auto& [field, values] : fields) {
    Item base = keyed(kFieldNames, field, upper_ascii(field));
    for (const auto& v : values) out.items.push_back(text_item(base, v));
  }
  for (const auto* pic : tag.pictureList())
    out.items.push_back(binary_item(Item{"METADATA_BLOCK_PICTURE", true}, pic->data().size()));
  return out;
}

Tag read_ape(const TagLib::APE::Tag& tag) {
  Tag out{"Ape", {}};
  for (const auto& [name, item] : tag.itemListMap()) {
    // item.key() keeps the spelling used in the file, which an unknown field then shows as its
    // key.
    const std::string key = utf8(item.key());
    Item base = keyed(kFieldNames, key, upper_ascii(key));
    // APE items carry their own type: binary ones are reduced to a size, and links are kept as
    // text but marked as Locator.
    switch (item.type()) {
      case TagLib::APE::Item::Binary:
        out.items.push_back(binary_item(base, item.binaryData().size()));
        break;
      case TagLib::APE::Item::Locator:
        for (const auto& v : item.values()) out.items.push_back(text_item(base, utf8(v), ValueKind::Locator));
        break;
      default:
        for (const auto& v : item.values()) out.items.push_back(text_item(base, utf8(v)));
    }
  }
  return out;
}

// Finds the kind of each value in steps: non-empty lists first, then the atom name for the single
// numbers, since those have to be read with the accessor that fits their width.
Tag read_mp4(const TagLib::MP4::Tag& tag) {
  Tag out{"Mp4Ilst", {}};
  for (const auto& [atom_name, item] : tag.itemMap()) {
    const std::string atom = utf8(atom_name);
    Item base;
    if (atom.rfind("----:", 0) == 0) {
      // Takes the part after the second colon: "----:mean:LABEL" has it at index 9, so the name is
      // "LABEL". Without a second colon, the text after the prefix is used. An unknown name keeps
      // the whole atom as its key.
      const std::string name = atom.substr(atom.find(':', 5) == std::string::npos ? 5 : atom.find(':', 5) + 1);
      base = keyed(kFieldNames, atom, upper_ascii(name));
    } else {
      base = keyed(kMp4Atoms, atom, atom);
    }
    if (!item.toStringList().isEmpty()) {
      for (const auto& v : item.toStringList()) out.items.push_back(text_item(base, utf8(v)));
    } else if (!item.toCoverArtList().isEmpty()) {
      for (const auto& c : item.toCoverArtList()) out.items.push_back(binary_item(base, c.data().size()));
    } else if (!item.toByteVectorList().isEmpty()) {
      for (const auto& b : item.toByteVectorList()) out.items.push_back(binary_item(base, b.size()));
    } else if (atom == "trkn" || atom == "disk") {
      // One atom holds both number and total, so it becomes up to two items with generic keys of
      // their own. The pair (3, 12) gives TrackNumber "3" and TrackTotal "12"; (3, 0) gives only
      // the number.
      auto pair = item.toIntPair();
      const bool track = atom == "trkn";
      if (pair.first > 0)
        out.items.push_back(text_item(Item{track ? "TrackNumber" : "DiscNumber"}, std::to_string(pair.first)));
      if (pair.second > 0)
        out.items.push_back(text_item(Item{track ? "TrackTotal" : "DiscTotal"}, std::to_string(pair.second)));
    } else if (atom == "cpil" || atom == "pgap" || atom == "pcst" || atom == "hdvd" || atom == "shwm") {
      out.items.push_back(text_item(base, item.toBool() ? "1" : "0"));
    } else if (atom == "plID") {
      // Read as a 64-bit value, which the 32-bit accessors below could not hold.
      out.items.push_back(text_item(base, std::to_string(item.toLongLong())));
    } else if (atom == "rtng" || atom == "akID" || atom == "stik") {
      out.items.push_back(text_item(base, std::to_string(item.toByte())));
    } else if (item.toUInt() != 0) {
      out.items.push_back(text_item(base, std::to_string(item.toUInt())));
    } else {
      out.items.push_back(text_item(base, std::to_string(item.toInt())));
    }
  }
  return out;
}

Tag read_riff_info(const TagLib::RIFF::Info::Tag& tag) {
  Tag out{"RiffInfo", {}};
  for (const auto& [id, value] : tag.fieldListMap()) {
    // A RIFF id is four raw bytes without a terminator, so the length is passed explicitly.
    const std::string native(id.data(), id.size());
    out.items.push_back(text_item(keyed(kRiffInfo, native, native), utf8(value)));
  }
  return out;
}

// Ties a file extension to the type name that read_as() compares against; a new type name needs a
// branch there as well.
struct TypeOf {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};
// read() scans the whole table without stopping, so if an extension were listed twice the later
// row would win.
constexpr TypeOf kExtensions[] = {
    {"aac", "Aac"},    {"ape", "Ape"},   {"aiff", "Aiff"},    {"aif", "Aiff"},   {"afc", "Aiff"},
    {"aifc", "Aiff"},  {"mp3", "Mpeg"},  {"mp2", "Mpeg"},     {"mp1", "Mpeg"},   {"wav", "Wav"},
    {"wave", "Wav"},   {"wv", "WavPack"}, {"opus", "Opus"},   {"flac", "Flac"},  {"ogg", "Vorbis"},
    {"mp4", "Mp4"},    {"m4a", "Mp4"},   {"m4b", "Mp4"},      {"m4p", "Mp4"},    {"m4r", "Mp4"},
    {"m4v", "Mp4"},    {"3gp", "Mp4"},   {"mpc", "Mpc"},      {"mp+", "Mpc"},    {"mpp", "Mpc"},
    {"spx", "Speex"},
};

// Copies only positive numbers. A zero or negative value from TagLib leaves the field as it was,
// so an unknown length is not reported as a real one.
void read_properties(const TagLib::File& file, AudioFile& out) {
  if (const auto* p = file.audioProperties()) {
    if (p->lengthInMilliseconds() > 0) out.length_ms = static_cast<std::uint64_t>(p->lengthInMilliseconds());
    if (p->bitrate() > 0) out.bitrate_kbps = static_cast<std::uint32_t>(p->bitrate());
    if (p->sampleRate() > 0) out.sample_rate = static_cast<std::uint32_t>(p->sampleRate());
  }
}

// How far past a leading ID3v2 tag the start of the audio (an MPEG frame, a FLAC, Ogg or APE
// stream marker) is looked for, and how far before the end its last part. TagLib looks through
// the whole file for them, which for a preallocated, half-downloaded or damaged file of many
// gigabytes (zeros where the audio should be) takes minutes.
constexpr long kAudioSearchBytes = 1 << 20;

// The offset just past the ID3v2 tag at the start of the stream, or 0 when none opens it.
long after_leading_id3v2(TagLib::IOStream& stream) {
  stream.seek(0);
  const TagLib::ByteVector head = stream.readBlock(10);
  if (head.size() < 10 || !head.startsWith("ID3")) return 0;
  // A size field of 257 gives an offset of 267, or 277 when flag 0x10 announces a footer.
  return 10 + static_cast<long>(syncsafe(head, 6)) + ((static_cast<unsigned char>(head[5]) & 0x10) ? 10 : 0);
}

// True when `at(chunk, i)` holds at some offset within kAudioSearchBytes after the leading ID3v2
// tag; `at` looks at no more than four bytes from i.
template <class Match>
bool found_from(TagLib::IOStream& stream, long from, Match at) {
  constexpr unsigned int kChunk = 64 * 1024;
  // Chunks overlap by three bytes so that a four-byte pattern across a border is still found. A
  // marker at offset 65534 does not fit in the first 65536-byte chunk, but the second starts at
  // 65533 and sees it whole at index 1.
  for (long pos = from; pos < from + kAudioSearchBytes; pos += kChunk - 3) {
    stream.seek(pos);
    const TagLib::ByteVector chunk = stream.readBlock(kChunk);
    for (unsigned int i = 0; i + 4 <= chunk.size(); ++i)
      if (at(chunk, i)) return true;
    // A short read means the end of the stream, so a small file ends the search early.
    if (chunk.size() < kChunk) return false;
  }
  return false;
}
template <class Match>
bool near_start(TagLib::IOStream& stream, Match at) {
  // Starting after the tag matters: a picture inside it may hold bytes that look like an audio
  // frame header.
  return found_from(stream, after_leading_id3v2(stream), at);
}
// The tags closing a stream: an ID3v1 tag last and an APE tag before it (their offsets, -1
// when absent), and where the audio before them ends.
struct Trailer {
  long id3v1 = -1;
  long ape_footer = -1;
  // Equals the stream length when neither tag is present, and 0 when an APE tag claims to be
  // larger than the data before it.
  long audio_end = 0;
};

// Works from the end towards the start, since the APE footer can be located only once it is known
// whether an ID3v1 tag follows it.
Trailer trailer(TagLib::IOStream& stream) {
  Trailer t;
  t.audio_end = stream.length();
  if (t.audio_end >= 128) {
    stream.seek(t.audio_end - 128);
    // Sets both the tag offset and the new end: in a stream of 1000 bytes, both become 872.
    if (stream.readBlock(3) == TagLib::ByteVector("TAG")) t.id3v1 = t.audio_end -= 128;
  }
  if (t.audio_end >= 32) {
    stream.seek(t.audio_end - 32);
    const TagLib::ByteVector footer = stream.readBlock(32);
    if (footer.size() == 32 && footer.startsWith("APETAGEX")) {
      t.ape_footer = t.audio_end - 32;
      // The stored size includes the footer but not the optional 32-byte header, whose presence
      // the top flag bit tells. With the end at 872, a size of 100 and a header, the tag takes 132
      // bytes and the audio ends at 740.
      const long size = static_cast<long>(le32(footer, 12)) + ((le32(footer, 20) & 0x80000000u) ? 32 : 0);
      t.audio_end = size < t.audio_end ? t.audio_end - size : 0;
    }
  }
  return t;
}

// As near_start, within the last kAudioSearchBytes of the audio.
template <class Match>
bool near_end(TagLib::IOStream& stream, Match at) {
  // The closing tags are left out of the window, so a large APE tag cannot push the last audio
  // frame beyond the search. Audio shorter than the window is searched from offset 0.
  const long end = trailer(stream).audio_end;
  return found_from(stream, end > kAudioSearchBytes ? end - kAudioSearchBytes : 0, at);
}

// True when the four bytes make an MPEG audio frame header: the sync bits, and no reserved
// version, layer, bitrate or sample rate.
bool frame_header_at(const TagLib::ByteVector& b, unsigned int i) {
  const auto u = [&](unsigned int k) { return static_cast<unsigned char>(b[i + k]); };
  // The first eleven bits of a frame are all ones, which rules out runs of zeros at once.
  if (u(0) != 0xff || (u(1) & 0xe0) != 0xe0) return false;
  const unsigned version = (u(1) >> 3) & 3, layer = (u(1) >> 1) & 3;
  const unsigned bitrate = u(2) >> 4, rate = (u(2) >> 2) & 3;
  // FF FB 90 passes with version 3, layer 1, bitrate index 9 and rate index 0. A run of FF bytes
  // fails on bitrate 15. Index 0, the "free" bitrate, is refused too.
  return version != 1 && layer != 0 && bitrate != 0 && bitrate != 0xf && rate != 3;
}

// Matches the four-byte stream marker ("fLaC", "OggS", "MAC ").
auto marker(const char (&m)[5]) {
  // The lambda refers to the caller's array, which must outlive it; the string literals passed
  // here do. The array type of five chars accepts only markers of exactly four characters.
  return [&m](const TagLib::ByteVector& b, unsigned int i) {
    return b[i] == m[0] && b[i + 1] == m[1] && b[i + 2] == m[2] && b[i + 3] == m[3];
  };
}
bool marker_near_start(TagLib::IOStream& stream, const char (&m)[5]) { return near_start(stream, marker(m)); }

// A file TagLib sees only as bytes, for reading tags at offsets found here.
class TagsOnlyFile : public TagLib::File {
 public:
  // TagLib's tag classes read through a File object. This one supplies it without any format
  // parsing, so creating it searches nothing. The stream stays the caller's and must outlive it.
  explicit TagsOnlyFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// The tags of a stream whose audio does not start near its start: the ID3v2 tag opening it
// (when `head` is that tag), the ID3v1 tag closing it and the APE tag before that, each read
// at its known place so that nothing searches the rest of the file; in the order the file
// type's own reading gives them (`ape_first` for the APE family). No audio properties.
void read_tags_only(TagLib::IOStream& stream, const TagLib::ByteVector& head, bool ape_first, AudioFile& out) {
  TagsOnlyFile file(&stream);
  std::optional<Tag> id3v2, id3v1, ape;
  if (head.size() >= 10 && head.startsWith("ID3")) {
    // Offset 0 is given directly, so TagLib does not have to look for the tag. `head` holds the
    // same tag's bytes and supplies the empty values.
    TagLib::ID3v2::Tag tag(&file, 0, TagLib::ID3v2::FrameFactory::instance());
    id3v2 = read_id3v2(tag, raw_text_frames(head));
  }
  const Trailer t = trailer(stream);
  // Offsets are -1 when absent, so 0 counts as found: a file may consist of nothing but its tags.
  if (t.id3v1 >= 0) {
    TagLib::ID3v1::Tag tag(&file, t.id3v1);
    id3v1 = read_id3v1(tag);
  }
  if (t.ape_footer >= 0) {
    TagLib::APE::Tag tag(&file, t.ape_footer);
    ape = read_ape(tag);
  }
  // The three tags are read above in any convenient order and put in place here. Absent ones are
  // skipped, so the list may be empty.
  for (std::optional<Tag>* t : ape_first ? std::array{&ape, &id3v1, &id3v2} : std::array{&id3v2, &id3v1, &ape})
    if (*t) out.tags.push_back(std::move(**t));
}

// Reads the open file as `type` and fills tags and properties; false when TagLib cannot read
// it. Takes the descriptor over.
bool read_as(const std::string& type, int fd, AudioFile& out) {
  // Read only: TagLib's own file opening asks for write access when it can.
  TagLib::FileStream stream(fd, true);
  // When the stream did not open it has not taken the descriptor, which must be closed here.
  // Otherwise the stream closes it on destruction, on each return path and on an exception.
  if (!stream.isOpen()) {
    ::close(fd);
    return false;
  }
  // Shared by the formats: checks validity before the properties are touched. A false result
  // travels up to read(), which turns it into the error text.
  auto finish = [&](TagLib::File& f) {
    if (!f.isValid()) return false;
    read_properties(f, out);
    return true;
  };
  if (type == "Mpeg") {
    // Names the tag format native to the type. It is set whether or not the file has such a tag,
    // so a caller may find no tag of this kind.
    out.primary_kind = "Id3v2";
    // The tag as stored, when it opens the file (where nearly every file keeps it).
    auto leading_tag = [&] {
      // Seeks first because probes and TagLib leave the position elsewhere. If the tag is cut
      // short, fewer bytes come back than its header promises, and raw_text_frames() then returns
      // nothing.
      stream.seek(0);
      TagLib::ByteVector head = stream.readBlock(10);
      if (head.size() == 10 && head.startsWith("ID3")) head.append(stream.readBlock(syncsafe(head, 6)));
      return head;
    };
    // Without a frame near the start, TagLib would search the whole file. The tags are still read,
    // and the result counts as a success even if there are none.
    if (!near_start(stream, frame_header_at)) {
      read_tags_only(stream, leading_tag(), false, out);
      return true;
    }
    // The length of a stream without a frame near its end is not searched for (none is given).
    TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), near_end(stream, frame_header_at));
    if (!finish(f)) return false;
    // If TagLib found its tag somewhere other than at the start, the leading bytes hold no ID3v2
    // header, the raw list is empty and TagLib's values are used.
    if (f.hasID3v2Tag()) out.tags.push_back(read_id3v2(*f.ID3v2Tag(), raw_text_frames(leading_tag())));
    if (f.hasID3v1Tag()) out.tags.push_back(read_id3v1(*f.ID3v1Tag()));
    if (f.hasAPETag()) out.tags.push_back(read_ape(*f.APETag()));
    return true;
  }
  if (type == "Mp4") {
    TagLib::MP4::File f(&stream);
    out.primary_kind = "Mp4Ilst";
    if (!finish(f)) return false;
    if (f.hasMP4Tag()) out.tags.push_back(read_mp4(*f.tag()));
    return true;
  }
  // Without its stream marker near the start TagLib would search the whole file, then fail.
  if ((type == "Flac" && !marker_near_start(stream, "fLaC")) ||
      ((type == "Vorbis" || type == "Opus" || type == "Speex") && !marker_near_start(stream, "OggS"))) {
    return false;
  }
  if (type == "Flac") {
    TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    out.primary_kind = "VorbisComments";
    if (!finish(f)) return false;
    if (f.hasXiphComment()) {
      // The comment block is read from the stream itself, since TagLib's parsed fields no longer
      // show the empty values.
      Tag t = read_xiph(*f.xiphComment(), raw_flac_comments(stream));
      // Pictures in FLAC's own picture blocks get the same key as pictures embedded in the
      // comment, so a reader of the items finds both in one place.
      for (const auto* pic : f.pictureList())
        t.items.push_back(binary_item(Item{"METADATA_BLOCK_PICTURE", true}, pic->data().size()));
      out.tags.push_back(std::move(t));
    }
    if (f.hasID3v2Tag()) out.tags.push_back(read_id3v2(*f.ID3v2Tag()));
    if (f.hasID3v1Tag()) out.tags.push_back(read_id3v1(*f.ID3v1Tag()));
    return true;
  }
  if (type == "Vorbis" || type == "Opus" || type == "Speex") {
    std::unique_ptr<TagLib::Ogg::File> f;
    // The length comes from the last page: without one near the end it is not searched for.
    const bool properties = near_end(stream, marker("OggS"));
    if (type == "Vorbis") f = std::make_unique<TagLib::Ogg::Vorbis::File>(&stream, properties);
    else if (type == "Opus") f = std::make_unique<TagLib::Ogg::Opus::File>(&stream, properties);
    else f = std::make_unique<TagLib::Ogg::Speex::File>(&stream, properties);
    out.primary_kind = "VorbisComments";
    if (!finish(*f)) return false;
    // A tag of another class would give null here; the file then still counts as read, only
    // without a tag.
    if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag())) {
      // The comment packet: after "\x03vorbis" or "OpusTags"; a Speex one is the block itself.
      const TagLib::ByteVector packet = f->packet(1);
      // "\x03vorbis" is one type byte and six letters, so 7 bytes; "OpusTags" is 8. A wrong skip
      // would make the vendor length nonsense.
      const std::size_t skip = type == "Vorbis" ? 7 : type == "Opus" ? 8 : 0;
      // A packet shorter than its prefix gives no raw fields, and read_xiph() keeps TagLib's
      // values.
      out.tags.push_back(read_xiph(*x, packet.size() >= skip ? raw_comment_block(packet, skip) : std::nullopt));
    }
    return true;
  }
  if (type == "Ape" || type == "Mpc" || type == "WavPack") {
    out.primary_kind = "Ape";
    if (type == "Ape" && !marker_near_start(stream, "MAC ")) {
      // The empty head means that a leading ID3v2 tag is not read, which matches take() below: it
      // lists only the APE and ID3v1 tags.
      read_tags_only(stream, {}, true, out);
      return true;
    }
    // A generic lambda, because the three file classes offer the same tag methods without a common
    // base that declares them.
    auto take = [&](auto& f) {
      if (!finish(f)) return false;
      if (f.hasAPETag()) out.tags.push_back(read_ape(*f.APETag()));
      if (f.hasID3v1Tag()) out.tags.push_back(read_id3v1(*f.ID3v1Tag()));
      return true;
    };
    if (type == "Ape") {
      TagLib::APE::File f(&stream);
      return take(f);
    }
    if (type == "Mpc") {
      TagLib::MPC::File f(&stream);
      return take(f);
    }
    TagLib::WavPack::File f(&stream);
    return take(f);
  }
  if (type == "Wav") {
    TagLib::RIFF::WAV::File f(&stream);
    out.primary_kind = "Id3v2";
    if (!finish(f)) return false;
    if (f.hasID3v2Tag()) out.tags.push_back(read_id3v2(*f.ID3v2Tag()));
    // A WAV file can hold both an ID3v2 tag and an INFO list. Both are returned, with the native
    // ID3v2 one first.
    if (f.hasInfoTag()) out.tags.push_back(read_riff_info(*f.InfoTag()));
    return true;
  }
  if (type == "Aiff") {
    TagLib::RIFF::AIFF::File f(&stream);
    out.primary_kind = "Id3v2";
    if (!finish(f)) return false;
    if (f.hasID3v2Tag()) out.tags.push_back(read_id3v2(*f.tag()));
    return true;
  }
  // Reached by a type name without a branch above. The stream still closes the descriptor.
  return false;
}

// Returns the first value in item order. An empty text counts as a value, so a stored but empty
// title differs from a missing one.
std::optional<std::string> first(const Tag& tag, std::string_view key) {
  for (const Item& it : tag.items)
    if (!it.free_form && it.kind != ValueKind::Binary && it.key == key) return it.text;
  return std::nullopt;
}

// Opens the path for reading if it is a regular file. A FIFO would wait for a writer for ever
// and a device such as /dev/zero never ends, so the open does not wait (O_NONBLOCK) and the
// type is checked on the opened descriptor, which no rename can swap afterwards.
Result<int> open_regular(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by another thread in the
  // meantime.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err{std::strerror(errno)};
  struct stat st;
  // 0 means usable, -1 a file of the wrong kind, which has no fitting errno, and a positive number
  // is an errno. It is saved because close() may overwrite errno.
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = -1;
  else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  // On success the caller owns the descriptor, which by now is back in blocking mode so that later
  // reads behave normally.
  if (error == 0) return fd;
  ::close(fd);
  if (error < 0) return Err{"not a regular file"};
  return Err{std::strerror(error)};
}

}  // namespace

Result<AudioFile> read(const std::string& path) {
  // Opening comes before the extension check, so a missing or unreadable file is reported as such
  // even when its extension is unknown.
  auto fd = open_regular(path);
  if (!fd) return Err{fd.error()};
  std::string ext = std::filesystem::path(path).extension().string();
  // Drops the dot, as the table lists bare extensions. A name such as ".mp3" has no extension by
  // the rules of std::filesystem and ends in the unknown format error.
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string type;
  for (const TypeOf& t : kExtensions)
    if (t.extension == ext) type = std::string(t.type);
  // Both refusals below return before read_as() could take the descriptor over, so it is closed
  // here. After this point it must not be closed again.
  if (type.empty() || type == "Aac") ::close(fd.value());
  if (type.empty()) return Err{"No audio format is known for the file extension \"" + text::echo(ext) + "\""};
  if (type == "Aac") return Err{"Aac files cannot be read"};
  AudioFile out;
  out.file_type = type;
  // Exceptions derived from std::exception become an ordinary error result. By the time one is
  // caught here, the stream in read_as() has been destroyed and the file closed.
  try {
    if (!read_as(type, fd.value(), out)) return Err{"The file could not be read as " + type + " audio"};
  } catch (const std::exception& e) {
    return Err{"The file could not be read as " + type + " audio: " + e.what()};
  }
  return out;
}

// The pointer refers into file.tags, so it is valid only while that vector lives and is not
// changed. If two tags have the same kind, the first is returned.
const Tag* find_tag(const AudioFile& file, std::string_view kind) {
  for (const Tag& t : file.tags)
    if (t.kind == kind) return &t;
  return nullptr;
}

// Like first(), but returns each matching value, for fields with several artists or genres. Empty
// texts are included, and a missing key gives an empty list.
std::vector<std::string> texts(const Tag& tag, std::string_view key) {
  std::vector<std::string> out;
  for (const Item& it : tag.items)
    if (!it.free_form && it.kind != ValueKind::Binary && it.key == key) out.push_back(it.text);
  return out;
}

std::optional<std::string> title(const Tag& tag) { return first(tag, "TrackTitle"); }
std::optional<std::string> artist(const Tag& tag) { return first(tag, "TrackArtist"); }
std::optional<std::string> album(const Tag& tag) { return first(tag, "AlbumTitle"); }
std::optional<std::string> comment(const Tag& tag) {
  auto v = first(tag, "Comment");
  // Description is used only when there is no Comment item at all; an empty comment still counts
  // and is returned.
  return v ? v : first(tag, "Description");
}
std::optional<std::string> genre(const Tag& tag) { return first(tag, "Genre"); }

std::optional<std::uint32_t> year(const Tag& tag) {
  auto v = first(tag, "Year");
  // The full date is tried only when no Year item exists. A Year that does not start with a digit
  // gives no result instead of falling back.
  if (!v) v = first(tag, "RecordingDate");
  if (!v || v->empty() || (*v)[0] < '0' || (*v)[0] > '9') return std::nullopt;
  std::uint64_t n = 0;
  // Reads the leading digits and stops at the first other character, so "2004-05-01" gives 2004.
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n stays small enough that the next multiplication cannot
    // overflow 64 bits. "4294967296" is one too large and gives no year.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace platform::audio_tags
