#include "platform/audio_tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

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
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

namespace platform::audio_tags {
namespace {

struct KeyName {
  std::string_view native;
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

template <std::size_t N>
std::optional<std::string_view> lookup(const KeyName (&table)[N], std::string_view native) {
  for (const KeyName& k : table)
    if (k.native == native) return k.generic;
  return std::nullopt;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// An item under a generic key when the table knows the native key, else under the native key.
template <std::size_t N>
Item keyed(const KeyName (&table)[N], std::string_view native, std::string_view lookup_text) {
  Item it;
  if (auto g = lookup(table, lookup_text)) {
    it.key = std::string(*g);
  } else {
    it.key = std::string(native);
    it.free_form = true;
  }
  return it;
}

Item text_item(Item base, std::string text, ValueKind kind = ValueKind::Text) {
  base.kind = kind;
  base.text = std::move(text);
  return base;
}

Item binary_item(Item base, std::uint64_t bytes) {
  base.kind = ValueKind::Binary;
  base.byte_count = bytes;
  return base;
}

// "17" or "(17)" names an ID3v1 genre by number.
std::string id3_genre(const std::string& v) {
  std::string_view d = v;
  if (d.size() > 2 && d.front() == '(' && d.back() == ')') d = d.substr(1, d.size() - 2);
  if (d.empty() || d.size() > 3) return v;
  for (char c : d)
    if (c < '0' || c > '9') return v;
  auto name = TagLib::ID3v1::genre(std::stoi(std::string(d)));
  return name.isEmpty() ? v : utf8(name);
}

Tag read_id3v2(TagLib::ID3v2::Tag& tag) {
  using namespace TagLib::ID3v2;
  Tag out{"Id3v2", {}};
  for (Frame* frame : tag.frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (auto* user = dynamic_cast<UserTextIdentificationFrame*>(frame)) {
      Item base = keyed(kFieldNames, utf8(user->description()), upper_ascii(utf8(user->description())));
      auto values = user->fieldList();
      for (auto v = values.begin(); v != values.end(); ++v) {
        if (v == values.begin()) continue;  // the description
        out.items.push_back(text_item(base, utf8(*v)));
      }
    } else if (auto* text = dynamic_cast<TextIdentificationFrame*>(frame)) {
      Item base = keyed(kId3v2Frames, id, id);
      for (const auto& v : text->fieldList()) {
        std::string value = utf8(v);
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
      out.items.push_back(binary_item(keyed(kId3v2Frames, id, id), frame->size()));
    }
  }
  return out;
}

Tag read_id3v1(const TagLib::ID3v1::Tag& tag) {
  Tag out{"Id3v1", {}};
  auto add = [&](std::string_view key, std::string value) {
    if (value.empty()) return;
    out.items.push_back(text_item(Item{std::string(key)}, std::move(value)));
  };
  add("TrackTitle", utf8(tag.title()));
  add("TrackArtist", utf8(tag.artist()));
  add("AlbumTitle", utf8(tag.album()));
  if (tag.year() > 0) add("Year", std::to_string(tag.year()));
  add("Comment", utf8(tag.comment()));
  if (tag.track() > 0) add("TrackNumber", std::to_string(tag.track()));
  add("Genre", utf8(tag.genre()));
  return out;
}

Tag read_xiph(TagLib::Ogg::XiphComment& tag) {
  Tag out{"VorbisComments", {}};
  for (const auto& [name, values] : tag.fieldListMap()) {
    const std::string field = utf8(name);
    Item base = keyed(kFieldNames, field, upper_ascii(field));
    for (const auto& v : values) out.items.push_back(text_item(base, utf8(v)));
  }
  for (const auto* pic : tag.pictureList())
    out.items.push_back(binary_item(Item{"METADATA_BLOCK_PICTURE", true}, pic->data().size()));
  return out;
}

Tag read_ape(const TagLib::APE::Tag& tag) {
  Tag out{"Ape", {}};
  for (const auto& [name, item] : tag.itemListMap()) {
    const std::string key = utf8(item.key());
    Item base = keyed(kFieldNames, key, upper_ascii(key));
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

Tag read_mp4(const TagLib::MP4::Tag& tag) {
  Tag out{"Mp4Ilst", {}};
  for (const auto& [atom_name, item] : tag.itemMap()) {
    const std::string atom = utf8(atom_name);
    Item base;
    if (atom.rfind("----:", 0) == 0) {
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
      auto pair = item.toIntPair();
      const bool track = atom == "trkn";
      if (pair.first > 0)
        out.items.push_back(text_item(Item{track ? "TrackNumber" : "DiscNumber"}, std::to_string(pair.first)));
      if (pair.second > 0)
        out.items.push_back(text_item(Item{track ? "TrackTotal" : "DiscTotal"}, std::to_string(pair.second)));
    } else if (atom == "cpil" || atom == "pgap" || atom == "pcst" || atom == "hdvd" || atom == "shwm") {
      out.items.push_back(text_item(base, item.toBool() ? "1" : "0"));
    } else if (atom == "plID") {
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
    const std::string native(id.data(), id.size());
    out.items.push_back(text_item(keyed(kRiffInfo, native, native), utf8(value)));
  }
  return out;
}

struct TypeOf {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};
constexpr TypeOf kExtensions[] = {
    {"aac", "Aac"},    {"ape", "Ape"},   {"aiff", "Aiff"},    {"aif", "Aiff"},   {"afc", "Aiff"},
    {"aifc", "Aiff"},  {"mp3", "Mpeg"},  {"mp2", "Mpeg"},     {"mp1", "Mpeg"},   {"wav", "Wav"},
    {"wave", "Wav"},   {"wv", "WavPack"}, {"opus", "Opus"},   {"flac", "Flac"},  {"ogg", "Vorbis"},
    {"mp4", "Mp4"},    {"m4a", "Mp4"},   {"m4b", "Mp4"},      {"m4p", "Mp4"},    {"m4r", "Mp4"},
    {"m4v", "Mp4"},    {"3gp", "Mp4"},   {"mpc", "Mpc"},      {"mp+", "Mpc"},    {"mpp", "Mpc"},
    {"spx", "Speex"},
};

void read_properties(const TagLib::File& file, AudioFile& out) {
  if (const auto* p = file.audioProperties()) {
    if (p->lengthInMilliseconds() > 0) out.length_ms = static_cast<std::uint64_t>(p->lengthInMilliseconds());
    if (p->bitrate() > 0) out.bitrate_kbps = static_cast<std::uint32_t>(p->bitrate());
    if (p->sampleRate() > 0) out.sample_rate = static_cast<std::uint32_t>(p->sampleRate());
  }
}

// Reads the open file as `type` and fills tags and properties; false when TagLib cannot read
// it. Takes the descriptor over.
bool read_as(const std::string& type, int fd, AudioFile& out) {
  // Read only: TagLib's own file opening asks for write access when it can.
  TagLib::FileStream stream(fd, true);
  if (!stream.isOpen()) {
    ::close(fd);
    return false;
  }
  auto finish = [&](TagLib::File& f) {
    if (!f.isValid()) return false;
    read_properties(f, out);
    return true;
  };
  if (type == "Mpeg") {
    TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    out.primary_kind = "Id3v2";
    if (!finish(f)) return false;
    if (f.hasID3v2Tag()) out.tags.push_back(read_id3v2(*f.ID3v2Tag()));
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
  if (type == "Flac") {
    TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    out.primary_kind = "VorbisComments";
    if (!finish(f)) return false;
    if (f.hasXiphComment()) {
      Tag t = read_xiph(*f.xiphComment());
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
    if (type == "Vorbis") f = std::make_unique<TagLib::Ogg::Vorbis::File>(&stream);
    else if (type == "Opus") f = std::make_unique<TagLib::Ogg::Opus::File>(&stream);
    else f = std::make_unique<TagLib::Ogg::Speex::File>(&stream);
    out.primary_kind = "VorbisComments";
    if (!finish(*f)) return false;
    if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag())) out.tags.push_back(read_xiph(*x));
    return true;
  }
  if (type == "Ape" || type == "Mpc" || type == "WavPack") {
    out.primary_kind = "Ape";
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
  return false;
}

std::optional<std::string> first(const Tag& tag, std::string_view key) {
  for (const Item& it : tag.items)
    if (!it.free_form && it.kind != ValueKind::Binary && it.key == key) return it.text;
  return std::nullopt;
}

// Opens the path for reading if it is a regular file. A FIFO would wait for a writer for ever
// and a device such as /dev/zero never ends, so the open does not wait (O_NONBLOCK) and the
// type is checked on the opened descriptor, which no rename can swap afterwards.
Result<int> open_regular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err{std::strerror(errno)};
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = -1;
  else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  if (error == 0) return fd;
  ::close(fd);
  if (error < 0) return Err{"not a regular file"};
  return Err{std::strerror(error)};
}

}  // namespace

Result<AudioFile> read(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return Err{fd.error()};
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string type;
  for (const TypeOf& t : kExtensions)
    if (t.extension == ext) type = std::string(t.type);
  if (type.empty() || type == "Aac") ::close(fd.value());
  if (type.empty()) return Err{"No audio format is known for the file extension \"" + ext + "\""};
  if (type == "Aac") return Err{"Aac files cannot be read"};
  AudioFile out;
  out.file_type = type;
  try {
    if (!read_as(type, fd.value(), out)) return Err{"The file could not be read as " + type + " audio"};
  } catch (const std::exception& e) {
    return Err{"The file could not be read as " + type + " audio: " + e.what()};
  }
  return out;
}

const Tag* find_tag(const AudioFile& file, std::string_view kind) {
  for (const Tag& t : file.tags)
    if (t.kind == kind) return &t;
  return nullptr;
}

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
  return v ? v : first(tag, "Description");
}
std::optional<std::string> genre(const Tag& tag) { return first(tag, "Genre"); }

std::optional<std::uint32_t> year(const Tag& tag) {
  auto v = first(tag, "Year");
  if (!v) v = first(tag, "RecordingDate");
  if (!v || v->empty() || (*v)[0] < '0' || (*v)[0] > '9') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace platform::audio_tags
