/*
 * Produces small audio files and then edits their tags in place. Encoding is the slow step, so a
 * base file is made by ffmpeg once for each format and length, kept in a temporary folder and
 * copied to the place a test asks for; the tag functions then work on that copy. Most edits go
 * through TagLib, but texts that its writers would drop, such as empty ones, are built as raw
 * comment blocks and put into the file directly. Failures come back as false, from the child
 * process up to the caller.
 */
#include "support/audio_fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/privateframe.h>
#include <taglib/tpropertymap.h>

#include "support/test_support.h"

namespace test_support::audio {
namespace {

namespace fs = std::filesystem;

// What differs between formats on the ffmpeg command line; base_file() adds the common part.
struct Encoding {
  const char* extension;
  std::vector<std::string> args;  // codec and container options
};

Encoding encoding(Format f) {
  switch (f) {
    case Format::Mp3:
      // The two tag options keep the muxer from writing ID3v2 and ID3v1 tags, so the base file
      // starts out bare.
      return {".mp3", {"-ar", "44100", "-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0",
                       "-write_id3v1", "0", "-f", "mp3"}};
    case Format::M4a:
      return {".m4a", {"-ar", "44100", "-c:a", "aac", "-b:a", "32k", "-f", "mp4"}};
    case Format::Flac:
      return {".flac", {"-ar", "44100", "-c:a", "flac", "-f", "flac"}};
    case Format::Ogg:
      return {".ogg", {"-ar", "44100", "-c:a", "libvorbis", "-q:a", "0", "-f", "ogg"}};
    case Format::Opus:
      // The Opus encoder doesn't accept 44100 Hz, hence the different rate, which base_file()
      // repeats for its silent source.
      return {".opus", {"-ar", "48000", "-c:a", "libopus", "-b:a", "16k", "-f", "opus"}};
  }
  return {};
}

// Runs a program by argument vector, without a shell, its output silenced; true on exit 0.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
      // Only the child's descriptors change, so the test program's own output is unaffected.
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    std::vector<char*> args;
    // execvp wants non-const pointers but doesn't write through them; argv outlives the call, so
    // they stay valid.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the program could not be started. _exit skips the exit handlers and
    // buffered output inherited from the parent, which exit would run and flush a second time.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Death by a signal counts as failure too, since no exit status exists then.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The encoded base files of this test program, one per format and length.
struct BaseFiles {
  TempDir dir;
  // Keyed by whole milliseconds rather than by the double, so lengths that round alike share a
  // file.
  std::map<std::pair<Format, long long>, fs::path> made;
};
BaseFiles& base_files() {
  static BaseFiles files;  // removed with its folder when the program ends
  return files;
}

// Removes every text item the encoder may have left behind.
bool clear_tags(const fs::path& file) {
  // Reads the file back through TagLib, whatever its format. A null ref means TagLib could not
  // open it, and then ref.file() must not be used.
  TagLib::FileRef ref(file.c_str());
  if (ref.isNull()) return false;
  ref.file()->setProperties(TagLib::PropertyMap());
  return ref.save();
}

std::optional<fs::path> base_file(Format format, double seconds) {
  // Rounds to the nearest millisecond: 1.2346 seconds gives 1234.6 + 0.5, cut to 1235.
  const long long ms = static_cast<long long>(seconds * 1000 + 0.5);
  BaseFiles& b = base_files();
  const auto key = std::make_pair(format, ms);
  if (auto it = b.made.find(key); it != b.made.end()) return it->second;
  const Encoding enc = encoding(format);
  // The name repeats the key, so entries can't collide: 1.5 seconds of FLAC, the third format,
  // becomes "2_1500.flac".
  const fs::path out = b.dir.path() / (std::to_string(static_cast<int>(format)) + "_" + std::to_string(ms) + enc.extension);
  const int rate = format == Format::Opus ? 48000 : 44100;
  // ffmpeg applies options to the next file named, so the source's options stand before -i, and
  // the codec options appended below must come before the output path. The metadata and bitexact
  // options keep source tags and encoder version texts out of the file.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
                                   "-i", "anullsrc=channel_layout=mono:sample_rate=" + std::to_string(rate),
                                   "-t", std::to_string(static_cast<double>(ms) / 1000.0),
                                   "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"};
  argv.insert(argv.end(), enc.args.begin(), enc.args.end());
  argv.push_back(out.string());
  // A failure is not recorded, so a later call tries again, and -y lets it overwrite a half-made
  // file.
  if (!run(argv) || !clear_tags(out)) return std::nullopt;
  b.made.emplace(key, out);
  return out;
}

TagLib::PropertyMap to_map(const Properties& props) {
  TagLib::PropertyMap map;
  for (const auto& [name, values] : props) {
    TagLib::StringList list;
    // The encoding must be named, because TagLib reads a std::string as Latin-1 by default.
    for (const auto& v : values) list.append(TagLib::String(v, TagLib::String::UTF8));
    map.insert(TagLib::String(name, TagLib::String::UTF8), list);
  }
  return map;
}

TagLib::String u(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

}  // namespace

bool write_silence(Format format, double seconds, const fs::path& dest) {
  auto base = base_file(format, seconds);
  if (!base) return false;
  std::error_code ec;
  // The error_code form reports a failed copy through ec instead of throwing, which keeps the bool
  // contract.
  fs::copy_file(*base, dest, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

bool set_tags(const fs::path& file, const Properties& props) {
  const auto map = to_map(props);
  // MP3 is handled apart because a file can hold several tags, and setting properties on the whole
  // file would change an existing ID3v1 tag as well. The save options write the ID3v2 tag alone,
  // strip nothing and copy nothing between tags.
  if (file.extension() == ".mp3") {
    TagLib::MPEG::File f(file.c_str());
    if (!f.isValid()) return false;
    f.ID3v2Tag(true)->setProperties(map);
    return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                  TagLib::File::DoNotDuplicate);
  }
  TagLib::FileRef ref(file.c_str());
  if (ref.isNull()) return false;
  ref.file()->setProperties(map);
  return ref.save();
}

namespace {

void put_le32(std::string& out, std::size_t v) {
  // Lowest byte first: 300 is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A Vorbis comment block holding exactly these fields.
std::string comment_block(const Properties& fields) {
  std::string out;
  const std::string vendor = "quillane test";
  put_le32(out, vendor.size());
  out += vendor;
  std::size_t count = 0;
  // Counts values, not names: an ARTIST with two values is stored as two separate fields.
  for (const auto& f : fields) count += f.second.size();
  put_le32(out, count);
  for (const auto& [name, values] : fields) {
    for (const auto& v : values) {
      // The length covers name, equals sign and value. TITLE with "ab" gives 5 + 1 + 2 = 8, and an
      // empty value still gives a field of 6 bytes.
      put_le32(out, name.size() + 1 + v.size());
      out += name + "=" + v;
    }
  }
  return out;
}

// Replaces the VORBIS_COMMENT block of a FLAC file (one that starts with "fLaC").
bool replace_flac_comments(const fs::path& file, const std::string& block) {
  std::string bytes = read_file(file);
  if (bytes.compare(0, 4, "fLaC") != 0) return false;
  std::vector<std::pair<unsigned char, std::string>> blocks;
  // Metadata blocks follow the four-byte marker, each with a four-byte header: a flag bit and
  // type, then a 24-bit length.
  std::size_t at = 4;
  for (bool last = false; !last;) {
    if (at + 4 > bytes.size()) return false;
    const auto h = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    // The top bit marks the last metadata block; the lower seven bits hold the type.
    last = h(0) & 0x80;
    // Big-endian, unlike the lengths inside the comment block: bytes 00 01 02 give 258.
    const std::size_t len = (std::size_t{h(1)} << 16) | (std::size_t{h(2)} << 8) | h(3);
    blocks.emplace_back(h(0) & 0x7f, bytes.substr(at + 4, len));
    at += 4 + len;
  }
  // Type 4 is the comment block; dropping it first leaves exactly one after the insert.
  std::erase_if(blocks, [](const auto& b) { return b.first == 4; });
  // Goes in second place, because FLAC requires the stream info block to stay first.
  blocks.insert(blocks.begin() + 1, {4, block});
  std::string out = "fLaC";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t len = blocks[i].second.size();
    // The last-block flag is worked out anew, since the removal and the insert may have changed
    // which block comes last.
    out.push_back(static_cast<char>(blocks[i].first | (i + 1 == blocks.size() ? 0x80 : 0)));
    out.push_back(static_cast<char>((len >> 16) & 0xff));
    out.push_back(static_cast<char>((len >> 8) & 0xff));
    out.push_back(static_cast<char>(len & 0xff));
    out += blocks[i].second;
  }
  // The audio frames follow unchanged. Seek points count from the first frame, so a longer or
  // shorter comment block doesn't upset them.
  out += bytes.substr(at);
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose stands first so that the file is closed even after a short write, and its result
  // reveals a failed flush.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool set_stored_texts(const fs::path& file, const Properties& fields) {
  const std::string ext = file.extension().string();
  if (ext == ".mp3") {
    static const std::map<std::string, const char*> kFrames = {{"TITLE", "TIT2"}, {"ARTIST", "TPE1"}, {"GENRE", "TCON"}};
    TagLib::MPEG::File f(file.c_str());
    if (!f.isValid()) return false;
    auto* tag = f.ID3v2Tag(true);
    for (const auto& [name, values] : fields) {
      auto id = kFrames.find(name);
      // An unknown name ends the call before save, so the file on disk keeps its old tag.
      if (id == kFrames.end()) return false;
      // Without this the old frame would remain beside the new one. The tag takes ownership of the
      // new frame in addFrame, so it is not deleted here.
      tag->removeFrames(id->second);
      auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id->second, TagLib::String::UTF8);
      TagLib::StringList list;
      for (const auto& v : values) list.append(u(v));
      frame->setText(list);
      tag->addFrame(frame);
    }
    return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  }
  const std::string block = comment_block(fields);
  if (ext == ".flac") return replace_flac_comments(file, block);
  if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    if (!f.isValid()) return false;
    // Packet 1 is the comment header, after the identification packet. Vorbis wants its type byte
    // and name before the block and a framing bit after it; Opus, below, has its own marker and no
    // framing bit.
    f.setPacket(1, TagLib::ByteVector("\x03vorbis", 7) + TagLib::ByteVector(block.data(), static_cast<unsigned int>(block.size())) +
                       TagLib::ByteVector(1, '\x01'));
    // The qualified call bypasses the Vorbis class's own save, which would write its parsed
    // comment over the packet set above.
    return f.TagLib::Ogg::File::save();
  }
  if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(file.c_str());
    if (!f.isValid()) return false;
    f.setPacket(1, TagLib::ByteVector("OpusTags", 8) + TagLib::ByteVector(block.data(), static_cast<unsigned int>(block.size())));
    return f.TagLib::Ogg::File::save();
  }
  return false;
}

bool add_id3v1(const fs::path& file, const std::string& title, const std::string& artist) {
  TagLib::MPEG::File f(file.c_str());
  if (!f.isValid()) return false;
  // Creates the tag when the file has none. ID3v1 gives title and artist 30 bytes each, so longer
  // texts are cut.
  auto* tag = f.ID3v1Tag(true);
  tag->setTitle(u(title));
  tag->setArtist(u(artist));
  return f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripNone, TagLib::ID3v2::v4,
                TagLib::File::DoNotDuplicate);
}

bool add_id3v2_private(const fs::path& file, std::size_t bytes) {
  TagLib::MPEG::File f(file.c_str());
  if (!f.isValid()) return false;
  auto* frame = new TagLib::ID3v2::PrivateFrame();
  frame->setOwner("test@quillane");
  frame->setData(TagLib::ByteVector(static_cast<unsigned int>(bytes), 'x'));
  // The tag owns the frame from here on. Adding doesn't replace, so repeated calls add up.
  f.ID3v2Tag(true)->addFrame(frame);
  return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                TagLib::File::DoNotDuplicate);
}

bool strip_id3v2(const fs::path& file) {
  TagLib::MPEG::File f(file.c_str());
  if (!f.isValid()) return false;
  // Writes the change to the file itself, so no save follows.
  return f.strip(TagLib::MPEG::File::ID3v2);
}

}  // namespace test_support::audio
