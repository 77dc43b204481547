// The table of the 88 commands. One row per command: name, mode, whether it takes the calling
// window, and its body (null until the module that owns the command is built). A body decodes its
// own arguments, in the declared order, with arg<T> / opt_arg<T>, calls the owning module and
// encodes the answer with reply(...).
#include <utility>
#include <array>
#include <cstring>

#include "commands/abs.h"
#include "commands/abs_cache.h"
#include "commands/abs_push.h"
#include "commands/abs_server.h"
#include "commands/age_rating.h"
#include "commands/author_subtitle_fix.h"
#include "commands/book_dna.h"
#include "commands/classify.h"
#include "commands/config.h"
#include "commands/covers.h"
#include "commands/custom_providers.h"
#include "commands/enrichment.h"
#include "commands/gather.h"
#include "commands/genres.h"
#include "commands/genres_gpt.h"
#include "commands/genres_years.h"
#include "commands/maintenance.h"
#include "commands/pipeline.h"
#include "commands/resolve_metadata.h"
#include "commands/scan.h"
#include "commands/tags.h"
#include "commands/title_resolver.h"
#include "main/args.h"
#include "main/invoke.h"
#include "progress/progress.h"

namespace app {
namespace {

using Strings = std::vector<std::string>;
using Providers = std::vector<config::CustomProvider>;
namespace cp = commands::custom_providers;
constexpr Mode Sync = Mode::Sync;
constexpr Mode Task = Mode::Task;
constexpr Mode Serial = Mode::Serial;
// Named values for the takes_window column, so that a row does not show a bare true or false. A
// body that passes a.window on belongs in a row marked Window; the assertions below count the
// marks but do not look into the bodies.
constexpr bool Window = true;
constexpr bool NoWindow = false;

// The order here serves the reader only, since lookups go through the copy sorted by name length
// below. One row too many does not compile, and one too few leaves an entry with an empty name,
// which the length assertion rejects. A new command therefore needs the 88, the mode and window
// counts and kNamesPerLength brought up to date.
constexpr std::array<Command, 88> kRows{{
    // Settings; text rules and vocabularies.
    {"get_config", Serial, NoWindow,
     [](const Args&) { return Reply(commands::config::page_text(commands::config::get_config())); }},
    {"save_config", Serial, NoWindow,
     [](const Args& a) {
       // The same "config" argument is decoded twice, first as the settings record and then as the
       // page's notes, whose unread_secrets go to save_config beside the record. If the value fits
       // neither type, the caller sees the error of the first decoding.
       auto record = arg<config::Config>(a, "config");
       auto notes = arg<commands::config::PageNotes>(a, "config");
       return reply(commands::config::save_config(record, notes.unread_secrets));
     }},
    {"get_approved_genres", Sync, NoWindow,
     [](const Args&) { return reply(commands::genres::get_approved_genres()); }},
    {"map_single_tag", Sync, NoWindow,
     [](const Args& a) { return reply(commands::genres::map_single_tag(arg<std::string>(a, "tag"))); }},
    {"get_approved_tags", Sync, NoWindow,
     [](const Args&) { return reply(commands::genres::get_approved_tags()); }},
    {"get_tags_by_category", Sync, NoWindow,
     [](const Args&) { return reply(commands::genres::get_tags_by_category()); }},
    {"normalize_tags_local", Sync, NoWindow,
     [](const Args& a) {
       // Arguments are decoded into locals, one statement each, because C++ leaves the evaluation
       // order of function arguments open. With both "tags" and "durationSeconds" wrong, the error
       // is then about "tags" on every compiler. Other rows with several arguments follow the same
       // pattern.
       auto tags = arg<Strings>(a, "tags");
       auto duration = opt_arg<double>(a, "durationSeconds");
       return reply(commands::genres::normalize_tags_local(tags, duration));
     }},
    {"normalize_genres_local", Sync, NoWindow,
     [](const Args& a) {
       auto genres = arg<Strings>(a, "genres");
       // The three optional texts stay std::optional, so the module can tell a title that was not
       // given from an empty one.
       auto title = opt_arg<std::string>(a, "title");
       auto series = opt_arg<std::string>(a, "series");
       auto author = opt_arg<std::string>(a, "author");
       return reply(commands::genres::normalize_genres_local(genres, title, series, author));
     }},
    {"cleanup_genres", Task, NoWindow,
     [](const Args& a) {
       // With a single argument to decode there is no order to fix, so the decoding can stand
       // inside the call.
       return reply(commands::genres::cleanup_genres(
           arg<commands::genres::GenreCleanupRequest>(a, "request")));
     }},
    {"resolve_title", Task, NoWindow,
     [](const Args& a) {
       namespace tc = commands::title_resolver;
       auto request = arg<tc::ResolveTitleRequest>(a, "request");
       // An absent or null "force" counts as false. A value of the wrong kind still throws
       // ArgError and is not taken as false.
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(tc::resolve_title(request, force));
     }},
    {"resolve_titles_batch_cmd", Task, NoWindow,
     [](const Args& a) {
       namespace tc = commands::title_resolver;
       auto request = arg<tc::ResolveTitlesBatchRequest>(a, "request");
       return reply(tc::resolve_titles_batch_cmd(request));
     }},
    {"quick_title_cleanup", Task, NoWindow,
     [](const Args& a) {
       auto title = arg<std::string>(a, "title");
       auto author = opt_arg<std::string>(a, "author");
       return reply(commands::title_resolver::quick_title_cleanup(title, author));
     }},
    {"resolve_series", Task, NoWindow,
     [](const Args& a) {
       return reply(commands::title_resolver::resolve_series(
           arg<commands::title_resolver::ResolveSeriesRequest>(a, "request")));
     }},
    // Metadata sources.
    {"get_custom_providers", Serial, NoWindow, [](const Args&) { return reply(cp::get_custom_providers()); }},
    {"set_custom_providers", Serial, NoWindow,
     [](const Args& a) { return reply(cp::set_custom_providers(arg<Providers>(a, "providers"))); }},
    {"add_custom_provider", Serial, NoWindow,
     [](const Args& a) { return reply(cp::add_custom_provider(arg<config::CustomProvider>(a, "provider"))); }},
    {"remove_custom_provider", Serial, NoWindow,
     [](const Args& a) { return reply(cp::remove_custom_provider(arg<std::string>(a, "providerId"))); }},
    {"toggle_provider", Serial, NoWindow,
     [](const Args& a) {
       auto id = arg<std::string>(a, "providerId");
       // Required, unlike the "force" flags: a call without "enabled" fails instead of silently
       // switching the provider off.
       auto enabled = arg<bool>(a, "enabled");
       return reply(cp::toggle_provider(id, enabled));
     }},
    {"add_abs_agg_provider", Serial, NoWindow,
     [](const Args& a) { return reply(cp::add_abs_agg_provider(arg<std::string>(a, "providerId"))); }},
    {"reset_providers_to_defaults", Serial, NoWindow,
     [](const Args&) { return reply(cp::reset_providers_to_defaults()); }},
    {"get_available_providers", Sync, NoWindow, [](const Args&) { return reply(cp::get_available_providers()); }},
    {"test_provider", Task, NoWindow,
     [](const Args& a) {
       auto id = arg<std::string>(a, "providerId");
       auto title = arg<std::string>(a, "title");
       auto author = arg<std::string>(a, "author");
       return reply(cp::test_provider(id, title, author));
     }},
    {"search_all_custom_providers", Task, NoWindow,
     [](const Args& a) {
       auto title = arg<std::string>(a, "title");
       auto author = arg<std::string>(a, "author");
       return reply(cp::search_all_custom_providers(title, author));
     }},
    {"gather_external_data", Task, Window,
     [](const Args& a) {
       auto books = arg<std::vector<commands::gather::GatherRequest>>(a, "books");
       // The local hides the namespace of the same name, yet config::Config still resolves,
       // because a name before :: is looked up among namespaces and types only. A plain use of
       // config after this statement means the decoded settings.
       auto config = arg<config::Config>(a, "config");
       return reply(commands::gather::gather_external_data(books, config, a.window));
     }},
    {"fix_years_batch", Task, NoWindow,
     [](const Args& a) {
       auto books = arg<std::vector<commands::genres::YearFixRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       // The body owns the decoded list and does not use it again, so it can be given away instead
       // of copied. Nothing may read books after this call.
       return reply(commands::genres::fix_years_batch(std::move(books), config, force));
     }},
    // Server import, item cache and server records.
    {"import_from_abs", Task, Window,
     [](const Args& a) {
       // The request as a whole is optional: without it, or with null, the import receives an
       // empty optional and not an error.
       auto imported = commands::abs::import_from_abs(opt_arg<commands::abs::AbsImportRequest>(a, "request"), a.window);
       // Must come before the uses of value() below, which need a successful result. Both returns
       // are written as Reply because a lambda without a declared return type must deduce the same
       // type from each of them.
       if (!imported.ok()) return Reply(platform::Err{imported.error()});
       // The ids have to be read here, before the conversion below uses up the imported value.
       commands::covers::remember_server_books(imported.value().ids);
       // A large library's text is made while its books' texts are freed, never both whole.
       return Reply(platform::json::to_text_consuming(imported.value()));
     }},
    {"rescan_abs_imports", Task, Window,
     [](const Args& a) {
       auto request = arg<commands::abs::AbsRescanRequest>(a, "request");
       auto rescanned = commands::abs::rescan_abs_imports(request, a.window);
       // The books are remembered only after a successful rescan, as a failed one has no groups to
       // read. The reply below handles both cases: the value as JSON, or the error text unchanged.
       if (rescanned.ok()) commands::covers::remember_server_books(rescanned.value().groups);
       return reply(rescanned);
     }},
    {"refresh_abs_cache", Task, Window,
     [](const Args& a) { return reply(commands::abs_cache::refresh_abs_cache(a.window)); }},
    {"get_abs_cache_status", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_cache::get_abs_cache_status()); }},
    {"get_cached_items", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_cache::get_cached_items()); }},
    {"search_cached_items", Task, NoWindow,
     [](const Args& a) { return Reply(commands::abs_cache::search_cached_items(arg<std::string>(a, "query"))); }},
    {"get_cached_item", Task, NoWindow,
     [](const Args& a) { return reply(commands::abs_cache::get_cached_item(arg<std::string>(a, "id"))); }},
    {"get_cached_item_files", Task, NoWindow,
     [](const Args& a) { return reply(commands::abs_cache::get_cached_item_files(arg<std::string>(a, "id"))); }},
    {"get_cached_item_chapters", Task, NoWindow,
     [](const Args& a) { return reply(commands::abs_cache::get_cached_item_chapters(arg<std::string>(a, "id"))); }},
    {"get_unprocessed_abs_items", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_cache::get_unprocessed_abs_items()); }},
    {"invalidate_abs_cache", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_cache::invalidate_abs_cache()); }},
    {"clear_abs_full_cache", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_cache::clear_abs_full_cache()); }},
    {"test_abs_connection", Task, NoWindow,
     [](const Args& a) { return reply(commands::abs_server::test_abs_connection(arg<config::Config>(a, "config"))); }},
    // Covers of the list and the detail panel.
    {"get_cover_for_group", Task, NoWindow,
     [](const Args& a) {
       auto id = arg<std::string>(a, "groupId");
       auto url = opt_arg<std::string>(a, "coverUrl");
       auto thumbnail = opt_arg<bool>(a, "thumbnail");
       // The module's answer is returned as it is, without going through reply(...), so no further
       // JSON encoding is applied here. A missing "thumbnail" asks for the cover with the flag
       // false.
       return commands::covers::get_cover_for_group(id, url, thumbnail.value_or(false));
     }},
    {"get_cover_preview", Task, NoWindow,
     [](const Args& a) { return commands::covers::get_cover_preview(arg<std::string>(a, "url")); }},
    {"search_cover_options", Task, NoWindow,
     [](const Args& a) {
       // None of the three is required, so a call with no search terms at all still reaches the
       // module, which has to deal with three empty optionals.
       auto title = opt_arg<std::string>(a, "title");
       auto author = opt_arg<std::string>(a, "author");
       auto isbn = opt_arg<std::string>(a, "isbn");
       return reply(commands::covers::search_cover_options(title, author, isbn));
     }},
    {"download_cover_from_url", Task, NoWindow,
     [](const Args& a) {
       auto id = arg<std::string>(a, "groupId");
       auto url = arg<std::string>(a, "url");
       return reply(commands::covers::download_cover_from_url(id, url));
     }},
    {"set_cover_from_file", Task, NoWindow,
     [](const Args& a) {
       auto id = arg<std::string>(a, "groupId");
       auto path = arg<std::string>(a, "imagePath");
       return reply(commands::covers::set_cover_from_file(id, path));
     }},
    {"get_abs_chapters", Task, NoWindow,
     [](const Args& a) { return reply(commands::abs_server::get_abs_chapters(arg<std::string>(a, "absId"))); }},
    {"force_abs_rescan", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_server::force_abs_rescan()); }},
    {"clear_abs_cache", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_server::clear_abs_cache()); }},
    {"restart_abs_docker", Task, NoWindow,
     [](const Args&) { return reply(commands::abs_server::restart_abs_docker()); }},
    // Age rating and Book DNA.
    {"resolve_book_age_rating", Task, NoWindow,
     [](const Args& a) {
       auto request = arg<commands::age_rating::AgeRatingRequest>(a, "request");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(commands::age_rating::resolve_book_age_rating(std::move(request), force));
     }},
    {"resolve_age_ratings_batch", Task, NoWindow,
     [](const Args& a) {
       auto requests = arg<std::vector<commands::age_rating::AgeRatingRequest>>(a, "requests");
       // The batch form has no "force" argument, unlike the command for a single book above, so
       // there is no flag to pass on.
       return reply(commands::age_rating::resolve_age_ratings_batch(std::move(requests)));
     }},
    {"generate_book_dna", Task, NoWindow,
     [](const Args& a) {
       return reply(commands::book_dna::generate_book_dna(
           arg<commands::book_dna::GenerateDnaRequest>(a, "request")));
     }},
    {"generate_book_dna_batch", Task, Window,
     [](const Args& a) {
       return reply(commands::book_dna::generate_book_dna_batch(
           arg<commands::book_dna::GenerateDnaBatchRequest>(a, "request"), a.window));
     }},
    {"migrate_dna_cache", Sync, NoWindow,
     [](const Args& a) {
       return reply(commands::book_dna::migrate_dna_cache(
           arg<commands::book_dna::MigrateDnaCacheRequest>(a, "request")));
     }},
    {"get_dna_tags_from_tags", Sync, NoWindow,
     [](const Args& a) {
       return reply(commands::book_dna::get_dna_tags_from_tags(arg<Strings>(a, "tags")));
     }},
    {"remove_dna_tags", Sync, NoWindow,
     [](const Args& a) { return reply(commands::book_dna::remove_dna_tags(arg<Strings>(a, "tags"))); }},
    // Classification and batch enrichment.
    {"classify_books_batch", Task, Window,
     [](const Args& a) {
       auto books = arg<std::vector<commands::classify::ClassifyRequest>>(a, "books");
       // This flag and "forceFresh" are required: leaving either out fails the call, where most
       // other batch commands fall back to false for "force".
       auto include_description = arg<bool>(a, "includeDescription");
       auto force_fresh = arg<bool>(a, "forceFresh");
       auto settings = arg<config::Config>(a, "config");
       return reply(commands::classify::classify_books_batch(books, include_description, force_fresh, settings,
                                                             a.window));
     }},
    {"resolve_metadata_batch", Task, Window,
     [](const Args& a) {
       auto books = arg<std::vector<gpt_consolidated::ResolveMetadataInput>>(a, "books");
       auto settings = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       // The time limit is a constant chosen here and not an argument, so a caller cannot lengthen
       // or shorten it. The window goes along as well, which is why the row is marked Window.
       return reply(commands::classify::resolve_metadata_batch(std::move(books), settings, a.window,
                                                                   gpt_consolidated::kResolveTimeLimit, force));
     }},
    {"process_descriptions_batch", Task, Window,
     [](const Args& a) {
       auto books = arg<std::vector<commands::classify::DescriptionRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(commands::classify::process_descriptions_batch(std::move(books), config, a.window, force));
     }},
    {"cleanup_genres_with_gpt", Task, NoWindow,
     [](const Args& a) {
       auto books = arg<std::vector<commands::genres::GptGenreRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       return reply(commands::genres::cleanup_genres_with_gpt(std::move(books), config));
     }},
    {"assign_tags_with_gpt", Task, NoWindow,
     [](const Args& a) {
       auto books = arg<std::vector<commands::genres::GptTagRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(commands::genres::assign_tags_with_gpt(std::move(books), config, force));
     }},
    {"assign_tags_single", Task, NoWindow,
     [](const Args& a) {
       auto title = arg<std::string>(a, "title");
       auto author = arg<std::string>(a, "author");
       auto genres = arg<Strings>(a, "genres");
       auto description = opt_arg<std::string>(a, "description");
       // A whole number of minutes, whereas normalize_tags_local takes "durationSeconds" as a
       // double. The value is passed on without conversion, so the two must not be exchanged.
       auto minutes = opt_arg<std::uint32_t>(a, "durationMinutes");
       auto config = arg<config::Config>(a, "config");
       return reply(commands::genres::assign_tags_single(title, author, genres, description, minutes, config));
     }},
    {"fix_descriptions_with_gpt", Task, NoWindow,
     [](const Args& a) {
       auto books = arg<std::vector<commands::genres::DescriptionFixRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(commands::genres::fix_descriptions_with_gpt(std::move(books), config, force));
     }},
    {"fix_authors_batch", Task, NoWindow,
     [](const Args& a) {
       auto books = arg<std::vector<commands::genres::AuthorFixRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(commands::genres::fix_authors_batch(std::move(books), config, force));
     }},
    {"fix_subtitles_batch", Task, NoWindow,
     [](const Args& a) {
       auto books = arg<std::vector<commands::genres::SubtitleFixRequest>>(a, "books");
       auto config = arg<config::Config>(a, "config");
       auto force = opt_arg<bool>(a, "force").value_or(false);
       return reply(commands::genres::fix_subtitles_batch(std::move(books), config, force));
     }},
    // Server push and library maintenance.
    {"push_abs_updates", Task, Window,
     [](const Args& a) {
       // This command takes a PushRequest and the next one an AbsPushRequest. Both use the key
       // "request", so the type in arg<T> alone decides which shape is accepted.
       return reply(commands::abs::push_abs_updates(arg<commands::abs::PushRequest>(a, "request"), a.window));
     }},
    {"push_abs_imports", Task, Window,
     [](const Args& a) {
       return reply(commands::abs::push_abs_imports(arg<commands::abs::AbsPushRequest>(a, "request"), a.window));
     }},
    {"cancel_abs_push", Task, NoWindow,
     [](const Args&) {
       // Nothing from the cancel call is passed on: the caller gets null, which does not tell
       // whether a push was running.
       commands::abs::cancel_abs_push();
       return none();
     }},
    {"clear_abs_library_cache", Task, NoWindow,
     [](const Args&) { return reply(commands::abs::clear_abs_library_cache()); }},
    {"clear_all_genres", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::clear_all_genres()); }},
    {"normalize_genres", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::normalize_genres()); }},
    {"get_genre_stats", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::get_genre_stats()); }},
    {"get_author_stats", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::get_author_stats()); }},
    {"fix_author_mismatches", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::fix_author_mismatches()); }},
    {"clear_cache", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::clear_cache()); }},
    {"get_cache_stats", Task, NoWindow, [](const Args&) { return reply(commands::maintenance::get_cache_stats()); }},
    // Metadata pipeline.
    {"process_with_pipeline", Task, Window,
     [](const Args& a) {
       return reply(commands::pipeline::process_with_pipeline(arg<commands::pipeline::PipelineRequest>(a, "request"),
                                                              a.window));
     }},
    {"run_all_enrichment", Task, Window,
     [](const Args& a) {
       return reply(commands::enrichment::run_all_enrichment(
           arg<commands::enrichment::RunAllEnrichmentRequest>(a, "request"), a.window));
     }},
    {"process_abs_item", Task, NoWindow,
     [](const Args& a) {
       auto id = arg<std::string>(a, "absId");
       auto title = opt_arg<std::string>(a, "initialTitle");
       auto author = opt_arg<std::string>(a, "initialAuthor");
       return reply(commands::pipeline::process_abs_item(id, title, author));
     }},
    {"preview_pipeline", Task, NoWindow,
     [](const Args& a) -> Reply {
       // The declared return type turns the module's result into a Reply here, since it is passed
       // on without reply(...).
       return commands::pipeline::preview_pipeline(arg<commands::pipeline::PipelineBookInput>(a, "book"));
     }},
    // Local library scan, book-group processing and sidecar writing.
    {"scan_library", Task, NoWindow,
     [](const Args& a) {
       auto paths = arg<Strings>(a, "paths");
       // The optional flags are kept as decoded and given their default of false only in the call.
       // The scan mode and the selective fields are passed on as optionals, leaving their absence
       // for the scanner to interpret.
       auto force = opt_arg<bool>(a, "force");
       auto mode = opt_arg<std::string>(a, "scanMode");
       auto fields = opt_arg<scanner::types::SelectiveRefreshFields>(a, "selectiveFields");
       auto transcription = opt_arg<bool>(a, "enableTranscription");
       return commands::scan::scan_library(paths, force.value_or(false), mode, fields, transcription.value_or(false));
     }},
    {"rescan_fields", Task, NoWindow,
     [](const Args& a) {
       auto paths = arg<Strings>(a, "paths");
       auto fields = arg<Strings>(a, "fields");
       auto transcription = opt_arg<bool>(a, "enableTranscription");
       auto rescanned = commands::scan::rescan_fields(paths, fields, transcription.value_or(false));
       // Reads the groups only when the rescan succeeded, and does so before the answer is
       // written. A failed rescan leaves the remembered books as they were and goes out as its
       // error text.
       if (rescanned.ok()) commands::covers::remember_local_books(rescanned.value().groups);
       return reply(rescanned);
     }},
    {"import_folders", Task, NoWindow,
     [](const Args& a) { return commands::scan::import_folders(arg<Strings>(a, "paths")); }},
    {"cancel_scan", Task, NoWindow,
     [](const Args&) {
       commands::scan::cancel_scan();
       return none();
     }},
    {"get_scan_progress", Sync, NoWindow,
     [](const Args&) { return reply(progress::snapshot()); }},
    {"write_tags", Task, Window,
     [](const Args& a) {
       return reply(commands::tags::write_tags(arg<commands::tags::WriteRequest>(a, "request"), a.window));
     }},
    {"undo_last_write", Task, Window, [](const Args& a) { return reply(commands::tags::undo_last_write(a.window)); }},
    {"get_undo_status", Task, NoWindow, [](const Args&) { return reply(commands::tags::get_undo_status()); }},
    {"clear_undo_state", Task, NoWindow,
     [](const Args&) {
       commands::tags::clear_undo_state();
       return none();
     }},
    {"inspect_file_tags", Task, NoWindow,
     [](const Args& a) { return reply(commands::tags::inspect_file_tags(arg<std::string>(a, "filePath"))); }},
}};

// The shortest names, such as get_config, have 10 bytes and the longest, such as
// reset_providers_to_defaults, have 27. The two limits size the index and the count table below
// and let find_command turn down other lengths at once, so a name outside them requires new
// limits.
constexpr std::size_t kMinLength = 10;
constexpr std::size_t kMaxLength = 27;

// Runs at compile time over kRows, so a wrong count stops the build. The predicates are lambdas
// without captures, which convert to the plain function pointer taken here.
constexpr std::size_t count_if_row(bool (*pred)(const Command&)) {
  std::size_t n = 0;
  for (const auto& row : kRows) n += pred(row) ? 1 : 0;
  return n;
}
// The 20 synchronous commands: those that may wait on the settings file or the credential store
// run off the main thread, one after another.
static_assert(count_if_row([](const Command& c) { return c.mode == Mode::Sync || c.mode == Mode::Serial; }) == 20);
// Together with the 20 above this makes 88, so no row is left without one of the three modes.
// Moving a command between Task and the other two changes both numbers.
static_assert(count_if_row([](const Command& c) { return c.mode == Mode::Task; }) == 68);
static_assert(count_if_row([](const Command& c) { return c.takes_window; }) == 14);
// A command that takes the window must run as a Task; marking a Sync or Serial row with Window
// stops the build here.
static_assert(count_if_row([](const Command& c) { return c.takes_window && c.mode != Mode::Task; }) == 0);
// Also catches a row left out of kRows, because the entry that stays unfilled has an empty name of
// length 0.
static_assert(count_if_row([](const Command& c) {
  return c.name.size() < kMinLength || c.name.size() > kMaxLength;
}) == 0);

// The rows ordered by name length, and where each length's group starts.
struct Index {
  // A sorted copy of kRows. Names of length len occupy the positions from start[len] up to, but
  // not including, start[len + 1]. The 29 entries of start cover indexes 0 to 28, so the end of
  // the group for length 27 can be read like that of any other.
  std::array<Command, kRows.size()> rows{};
  std::array<std::size_t, kMaxLength + 2> start{};
};

// Sorts a copy of the rows by name length, then walks it once to note where each length begins.
// Rows of equal length keep their order from kRows.
constexpr Index build_index() {
  Index ix;
  ix.rows = kRows;
  // Insertion sort: stable, and usable at compile time.
  for (std::size_t k = 1; k < ix.rows.size(); ++k) {
    // Moves row m left while its left neighbour has a longer name. The fourth row, map_single_tag
    // with 14 bytes, passes get_approved_genres with 19 and stops after save_config with 11. The
    // comparison is strict, so equal lengths are not exchanged, and m > 0 is tested first so that
    // m - 1 cannot fall below zero.
    for (std::size_t m = k; m > 0 && ix.rows[m - 1].name.size() > ix.rows[m].name.size(); --m) {
      std::swap(ix.rows[m - 1], ix.rows[m]);
    }
  }
  // Kept across the lengths and never set back: the rows are sorted, so the first name of at least
  // len bytes cannot lie before that of a smaller length.
  std::size_t i = 0;
  // Goes one past the longest length, so that start[28] becomes 88 and closes the last group.
  for (std::size_t len = 0; len <= kMaxLength + 1; ++len) {
    while (i < ix.rows.size() && ix.rows[i].name.size() < len) ++i;
    // This is the number of names shorter than len. With two names of 10 bytes, three of 11 and
    // one of 12, start[10] is 0, start[11] is 2, start[12] is 5 and start[13] is 6. A length
    // without names would get the same value as the next one, which makes an empty group.
    ix.start[len] = i;
  }
  return ix;
}

// Computed by the compiler, so nothing has to be set up before the first lookup and the table
// cannot change while the program runs. The functions below hand out pointers into it.
constexpr Index kIndex = build_index();

// Compares a name only with the earlier ones of its own length, since names of different length
// cannot be equal. A duplicate matters because find_command stops at the first match, which would
// leave the second row out of reach.
constexpr bool names_are_distinct() {
  for (std::size_t i = 1; i < kIndex.rows.size(); ++i) {
    for (std::size_t j = kIndex.start[kIndex.rows[i].name.size()]; j < i; ++j) {
      if (kIndex.rows[j].name == kIndex.rows[i].name) return false;
    }
  }
  return true;
}
static_assert(names_are_distinct());
// Checks the index itself: no name sorts before the group of length 10, and the group of length 27
// ends at the last row.
static_assert(kIndex.start[kMinLength] == 0 && kIndex.start[kMaxLength + 1] == kRows.size());

// How many names there are of each length from 10 to 27 bytes.
constexpr std::array<std::size_t, kMaxLength - kMinLength + 1> kNamesPerLength{
    2, 3, 1, 3, 4, 11, 11, 8, 4, 8, 12, 3, 4, 6, 2, 3, 1, 2};
// Compares the size of each group with the expected count; entry 0 of that list stands for length
// 10, entry 17 for length 27. The counts add up to 88. Adding, removing or renaming a command to
// another length stops the build until the list is corrected.
constexpr bool lengths_match() {
  for (std::size_t len = kMinLength; len <= kMaxLength; ++len) {
    if (kIndex.start[len + 1] - kIndex.start[len] != kNamesPerLength[len - kMinLength]) return false;
  }
  return true;
}
static_assert(lengths_match());

}  // namespace

// Gives the rows ordered by name length, not in the order in which they are written above. The
// span refers to a constant of the program and stays valid throughout.
std::span<const Command> command_table() { return kIndex.rows; }

// The length of the name selects a group, and only that group is searched. For "write_tags", 10
// bytes, the group runs from position 0 to 2, so at most two names are compared. The match is
// exact, including case, and an unknown name gives a null pointer the caller has to check for.
const Command* find_command(std::string_view name) {
  const std::size_t len = name.size();
  // Has to precede the use of start, which has no entry for a length such as 40. An empty name
  // also ends here.
  if (len < kMinLength || len > kMaxLength) return nullptr;
  for (std::size_t i = kIndex.start[len]; i < kIndex.start[len + 1]; ++i) {
    // Comparing len bytes is enough because the names in this group all have that length; in a
    // mixed list a longer name with the same beginning would match as well. The pointer returned
    // refers to the constant index and needs no release.
    if (std::memcmp(kIndex.rows[i].name.data(), name.data(), len) == 0) return &kIndex.rows[i];
  }
  return nullptr;
}

}  // namespace app
