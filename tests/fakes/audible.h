// A fake Audible web site on 127.0.0.1 (ephemeral port) for tests: GET /search?keywords=...
// answers a search result page, GET /pd/{ASIN} a product page, both HTML as the real site
// serves them; an unknown product or path gets the site's 404 error page. Scripted statuses and
// slowness per path prefix stand in for the real site's throttling (503 pages) and outages.
// Every request is recorded. All methods may be called from any thread while the fake serves.
//
// The page builders write small pages with the markup the real pages carry: a JSON-LD block,
// og: meta tags, /author/, /narrator/, /series/ and /publisher/ anchors, a "By:" label, the
// runtime line and the publisher summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/loopback.h"

namespace fakes {

// The content of one product page; absent or empty parts are left out of the page.
struct AudibleProduct {
  std::string asin;
  std::string title;                      // og:title, written as "<title> (Audiobook)"
  std::optional<std::string> subtitle;    // the subtitle line under the heading
  std::vector<std::string> authors;       // JSON-LD author array and /author/ anchors
  std::vector<std::string> narrators;     // /narrator/ anchors
  std::optional<std::string> series;      // a /series/ anchor ...
  std::optional<std::string> book;        // ... followed by ", Book <book>"
  std::optional<std::string> publisher;   // a /publisher/ anchor
  std::optional<std::string> date_published;  // JSON-LD datePublished
  std::optional<std::string> description;     // JSON-LD description
  std::optional<std::string> summary;         // the publisher summary block (HTML allowed)
  std::optional<std::string> language;        // JSON-LD inLanguage
  std::string length = "12 hrs and 5 mins";   // "Length: ..." line; "" leaves it out
  std::string format = "Unabridged";          // "Version: ..." line; "" leaves it out
};

// A product page for the product.
std::string audible_product_page(const AudibleProduct& product);
// A search result page listing the products (slug, ASIN) in order, each linked twice (cover
// and title) like the real result list.
std::string audible_search_page(const std::vector<std::pair<std::string, std::string>>& products);
// The site's 404 page and a page that is not a product page (a help page).
std::string audible_error_page();
std::string audible_help_page();

// One scripted answer: a status with its page, after a delay.
struct AudibleReply {
  int status = 503;
  std::string body = "<html><body><h1>Service Unavailable</h1></body></html>";
  std::chrono::milliseconds delay{0};
};

struct AudibleRequest {
  std::string path;                      // decoded path
  std::string target;                    // raw path and query as sent
  std::optional<std::string> keywords;   // decoded "keywords" value
  std::optional<std::string> user_agent;
};

class FakeAudible {
 public:
  // Starts serving at once.
  FakeAudible();
  ~FakeAudible();
  FakeAudible(const FakeAudible&) = delete;
  FakeAudible& operator=(const FakeAudible&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base_url() const { return server_.url(); }

  // The result page for an exact keywords value; other searches get the default page (a
  // result page without products unless set).
  void set_search(const std::string& keywords, std::string page);
  void set_default_search(std::string page);
  // The page of a product (GET /pd/<asin>).
  void set_product(const std::string& asin, std::string page);
  // Every request whose path starts with prefix gets this answer until cleared.
  void script(const std::string& prefix, AudibleReply reply);
  void clear_scripts();

  std::vector<AudibleRequest> requests() const;
  std::size_t request_count() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> searches_, products_;
  std::string default_search_;
  std::vector<std::pair<std::string, AudibleReply>> scripts_;
  std::vector<AudibleRequest> requests_;
  LoopbackServer server_;
};

}  // namespace fakes
