/*
 * Builds small HTML pages shaped like an audiobook shop's product, search, error and help pages,
 * and serves them from a loopback HTTP server for tests. The page builders are pure functions that
 * return text, which a test hands to the setters to be stored. Each incoming request is recorded
 * first, then answered by the first matching script, a stored search or product page, or the 404
 * page. The server's threads and the test share the maps, the scripts and the record, all under
 * one mutex.
 */
#include "fakes/audible.h"

#include <nlohmann/json.hpp>

namespace fakes {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

// Replaces only spaces, one hyphen each: "Mara Quell" gives "Mara-Quell", with case and
// punctuation kept.
std::string slug_of(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == ' ') ? '-' : c;
  return out;
}

std::string page(const std::string& title, const std::string& head, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en-US\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n" + head + "</head>\n<body>\n" + body + "</body>\n</html>\n";
}

}  // namespace

// Puts the fields in two places that a parser may read separately: date, description and language
// appear only in the JSON-LD block, while subtitle, narrators, series, length, format, publisher
// and summary appear only in the body. An absent or empty field leaves out its whole element
// rather than an empty one.
std::string audible_product_page(const AudibleProduct& p) {
  nlohmann::json ld = {{"@context", "https://schema.org"}, {"@type", "Audiobook"}, {"name", p.title}};
  if (!p.authors.empty()) {
    nlohmann::json authors = nlohmann::json::array();
    for (const auto& a : p.authors) authors.push_back({{"@type", "Person"}, {"name", a}});
    ld["author"] = authors;
  }
  if (p.date_published) ld["datePublished"] = *p.date_published;
  if (p.description) ld["description"] = *p.description;
  if (p.language) ld["inLanguage"] = *p.language;
  // The title comes in three forms: with " (Audiobook)" here, bare in the h1 and JSON-LD, and with
  // " Audiobook | Audible.com" in the title element.
  std::string head = "<meta property=\"og:title\" content=\"" + p.title + " (Audiobook)\">\n";
  head += "<meta property=\"og:type\" content=\"book\">\n";
  head += "<script type=\"application/ld+json\">\n" + ld.dump(2) + "\n</script>\n";

  std::string body = "<div class=\"bc-container\">\n<h1 class=\"bc-heading bc-size-large\">" + p.title + "</h1>\n";
  if (p.subtitle) body += "<span class=\"bc-text bc-size-medium subtitle\">" + *p.subtitle + "</span>\n";
  body += "<ul class=\"bc-list\">\n";
  if (!p.authors.empty()) {
    body += "<li class=\"authorLabel\"><span class=\"bc-text\">By:</span> ";
    for (const auto& a : p.authors) {
      body += "<a class=\"bc-link\" href=\"/author/" + slug_of(a) + "/B0AUTH0001?ref=a_pd\">" + a + "</a> ";
    }
    body += "</li>\n";
  }
  if (!p.narrators.empty()) {
    body += "<li class=\"narratorLabel\">Narrated by: ";
    for (const auto& n : p.narrators) {
      // A link without text precedes each named one, so a parser that collects links under this
      // label has to skip empty names.
      body += "<a class=\"bc-link\" href=\"/search?searchNarrator=" + slug_of(n) + "\"></a>";
      body += "<a class=\"bc-link\" href=\"/narrator/" + slug_of(n) + "?ref=n_pd\">" + n + "</a> ";
    }
    body += "</li>\n";
  }
  if (p.series) {
    body += "<li class=\"seriesLabel\">Series: <a class=\"bc-link\" href=\"/series/" + slug_of(*p.series) +
            "/B0SERIES01?ref=s_pd\">" + *p.series + "</a>";
    // The book number sits outside the link and is written only with a series: series "Saga 3"
    // with book "4" reads "Series: Saga 3, Book 4".
    if (p.book) body += ", Book " + *p.book;
    body += "</li>\n";
  }
  if (!p.length.empty()) body += "<li class=\"runtimeLabel\">Length: " + p.length + "</li>\n";
  if (!p.format.empty()) body += "<li class=\"format\">Version: " + p.format + "</li>\n";
  if (p.publisher) {
    body += "<li class=\"publisherLabel\">Publisher: <a class=\"bc-link\" href=\"/publisher/" + slug_of(*p.publisher) +
            "?ref=p_pd\">" + *p.publisher + "</a></li>\n";
  }
  body += "</ul>\n";
  if (p.summary) {
    body += "<div class=\"bc-section bc-spacing-medium productPublisherSummary\">\n<h2>Publisher's summary</h2>\n"
            "<span class=\"bc-text\"><p>" + *p.summary + "</p></span>\n</div>\n";
  }
  body += "</div>\n";
  return page(p.title + " Audiobook | Audible.com", head, body);
}

// Each product gets two links to the same address, one around the image and one with the slug as
// its text. An empty list still gives a complete page with no items.
std::string audible_search_page(const std::vector<std::pair<std::string, std::string>>& products) {
  std::string body = "<div class=\"adbl-search-results\">\n<ul class=\"bc-list\">\n";
  for (const auto& [slug, asin] : products) {
    const std::string link = "/pd/" + slug + "/" + asin + "?qid=1700000000&sr=1-1";
    body += "<li class=\"productListItem\">\n<a href=\"" + link + "\"><img src=\"/img/" + asin + ".jpg\"></a>\n";
    body += "<h3 class=\"bc-heading\"><a class=\"bc-link\" href=\"" + link + "\">" + slug + "</a></h3>\n</li>\n";
  }
  body += "</ul>\n</div>\n";
  return page("Search results | Audible.com", "", body);
}

std::string audible_error_page() {
  return page("Page Not Found | Audible.com", "",
              "<div class=\"bc-container\"><h1 class=\"bc-heading\">Sorry, we couldn't find that page</h1>\n"
              "<p>Try searching or go to <a href=\"/\">Audible's home page</a>.</p></div>\n");
}

std::string audible_help_page() {
  return page("Help Center | Audible.com", "<meta property=\"og:title\" content=\"Help Center\">\n",
              "<div class=\"bc-container\"><h1 class=\"bc-heading\">How can we help?</h1>\n"
              "<p>Membership, listening and account questions.</p></div>\n");
}

// The default page and the handler are in place before the start, since requests can arrive from
// then on. Returning Handled keeps httplib's own routing out, so handle() decides each answer.
FakeAudible::FakeAudible() {
  default_search_ = audible_search_page({});
  server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.start();
}

FakeAudible::~FakeAudible() {
  {
    // Set under the lock and before the server stops, so that a handler waiting out a scripted
    // delay wakes at once instead of holding up the shutdown.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void FakeAudible::set_search(const std::string& keywords, std::string page) {
  std::lock_guard lock(mu_);
  searches_[keywords] = std::move(page);
}

void FakeAudible::set_default_search(std::string page) {
  std::lock_guard lock(mu_);
  default_search_ = std::move(page);
}

void FakeAudible::set_product(const std::string& asin, std::string page) {
  std::lock_guard lock(mu_);
  products_[asin] = std::move(page);
}

void FakeAudible::script(const std::string& prefix, AudibleReply reply) {
  std::lock_guard lock(mu_);
  // Scripts are tried in the order added, so a later one whose prefix is covered by an earlier one
  // is not reached until clear_scripts().
  scripts_.emplace_back(prefix, std::move(reply));
}

void FakeAudible::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::vector<AudibleRequest> FakeAudible::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeAudible::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeAudible::handle(const httplib::Request& req, httplib::Response& res) {
  AudibleRequest seen;
  seen.path = req.path;
  seen.target = req.target;
  if (req.has_param("keywords")) seen.keywords = req.get_param_value("keywords");
  if (req.has_header("User-Agent")) seen.user_agent = req.get_header_value("User-Agent");

  std::unique_lock lock(mu_);
  // Recorded before any delay, so a test can see a request that is still waiting for its answer.
  // Copied, not moved, because the keywords are read again below.
  requests_.push_back(seen);
  for (const auto& [prefix, reply] : scripts_) {
    if (!req.path.starts_with(prefix)) continue;
    // A copy, because the wait releases the lock and clear_scripts() or script() may then change
    // the vector that the reference points into.
    const AudibleReply r = reply;
    if (r.delay.count() > 0 && cv_.wait_for(lock, r.delay, [this] { return stopping_; })) return;
    res.status = r.status;
    res.set_content(r.body, kHtml);
    return;
  }
  if (req.method == "GET" && req.path == "/search") {
    // Missing keywords and keywords without a stored page both get the default search page; the
    // match is exact, including case.
    auto it = seen.keywords ? searches_.find(*seen.keywords) : searches_.end();
    res.set_content(it != searches_.end() ? it->second : default_search_, kHtml);
    return;
  }
  if (req.method == "GET" && req.path.starts_with("/pd/")) {
    auto it = products_.find(req.path.substr(4));
    if (it != products_.end()) {
      res.set_content(it->second, kHtml);
      return;
    }
  }
  res.status = 404;
  res.set_content(audible_error_page(), kHtml);
}

}  // namespace fakes
