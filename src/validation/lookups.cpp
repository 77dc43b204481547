/*
 * Holds the word lists for judging and rewriting author and series names, as tables built from
 * literals. Each accessor in detail owns one table in a function-local static: its first call
 * builds the table through build_set, build_map or build_lists, and later calls return a reference
 * to the same object. The builders end the process on a repeated key, so a finished table has
 * exactly one entry per written row. Nothing here changes case or spelling, so variants have rows
 * of their own and the literal keys are in lower case. The tables are independent, and a name may
 * stand in several.
 */
#include "validation/lookups.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace validation::lookups {
namespace {

// The rows are constants of this file; a key written twice is an editing mistake that would
// silently drop a row, so building the table stops the program instead.
[[noreturn]] void duplicate_row(const char* table, std::string_view key) {
  // A string_view need not end in a zero byte, so the length is passed as the precision, which
  // printf expects as an int.
  std::fprintf(stderr, "fatal: duplicate row '%.*s' in %s\n", static_cast<int>(key.size()),
               key.data(), table);
  // An exception would not do here: thrown while a function-local static is being built, it could
  // be caught, and the next call would start the building again. abort leaves no such way on.
  std::abort();
}

// Collects the rows into a set, using the flag that insert returns to notice a key that is already
// there. The list itself lives only for the call, but views of string literals stay valid for the
// whole run, so rows should be literals or constants of static lifetime, never temporary strings.
// The table name serves the error message alone.
SetRows build_set(const char* table, std::initializer_list<std::string_view> rows) {
  SetRows out;
  out.reserve(rows.size());
  for (auto r : rows)
    if (!out.insert(r).second) duplicate_row(table, r);
  return out;
}

// Builds a map from a spelling to its replacement or value. Only the keys must be unique: many
// spellings may share one value, as "jk rowling" and "j.k. rowling" do.
TextRows build_map(const char* table,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  TextRows out;
  out.reserve(rows.size());
  // emplace leaves an existing entry alone and reports it, where operator[] would overwrite the
  // earlier row without a sign.
  for (const auto& [k, v] : rows)
    if (!out.emplace(k, v).second) duplicate_row(table, k);
  return out;
}

// Builds a map from a key to a list of texts. The check covers the keys only, so a text repeated
// within one row's list goes unnoticed.
ListRows build_lists(
    const char* table,
    std::initializer_list<std::pair<std::string_view, std::initializer_list<std::string_view>>> rows) {
  ListRows out;
  out.reserve(rows.size());
  // The inner list is copied into a vector because an initializer_list does not own its elements:
  // its array is gone once the building call has ended, and a kept list would dangle.
  for (const auto& [k, v] : rows)
    if (!out.emplace(k, std::vector<std::string_view>(v)).second) duplicate_row(table, k);
  return out;
}

}  // namespace

namespace detail {

// Texts that turn up in an author field without naming a usable author. The rows suit a comparison
// of the whole name, not a search inside it: "na" as a substring would hit "anna dewdney".
// Punctuation variants need separate rows, as with "reader's digest" and "readers digest".
const SetRows& invalid_authors() {
  // The language guarantees that a function-local static is initialised once, even when several
  // threads make the first call together; the others wait. It also means that a repeated row stops
  // the program at the first use of this table, not at start-up, so an edited table has to be
  // called once to be checked.
  static const SetRows rows = build_set("INVALID_AUTHORS", {
      // Publisher, editorial-team and course brands.
      "hourly history", "the princeton review", "pimsleur", "rosetta stone", "living language",
      "berlitz", "the great courses", "the arbinger institute", "harvard business review",
      "reader's digest", "readers digest", "lonely planet", "fodor's travel", "merriam-webster",
      "dk", "encyclopaedia britannica",
      // Broadcasters, podcasts, newspapers and their staff.
      "bbc", "bbc radio 4", "npr", "this american life", "the new york times",
      "the wall street journal staff",
      // Degrees.
      "phd", "md",
      // Placeholders.
      "various authors", "multiple authors", "anonymous", "traditional", "unknown",
      "unknown author", "none", "null", "n/a", "na", "", "author", "audiobook", "narrator",
  });
  // The reference stays good until the statics are destroyed at exit, so callers can hold it
  // without copying the table.
  return rows;
}

// Texts that turn up in a series field without naming a real series. As whole keys they leave
// longer names alone: "na" does not touch "the chronicles of narnia", and "book" does not touch
// "pop-up book", which has a row of its own. For the same reason "pimsleur" does not cover
// "pimsleur spanish", and each language course is written out. Some rows, such as "unknown" and
// "this american life", are also in invalid_authors, and a change to one table does not reach the
// other.
const SetRows& invalid_series() {
  // LITERARY_PRIZE, PLAYWRIGHT_MANGA_LINE and FOREIGN_EDITION_SERIES take part in the duplicate
  // check like any literal: if one of them were changed to a text already listed here, the first
  // call would abort.
  static const SetRows rows = build_set("INVALID_SERIES", {
      // Placeholders.
      "none", "null", "n/a", "na", "unknown", "unknown series", "or null", "standalone",
      "stand-alone", "stand alone", "single", "single book", "not a series", "no series",
      // Format words.
      "unabridged", "abridged", "full cast", "dramatized", "audiobook", "audio", "mp3", "m4b",
      "book", "story", "non-fiction", "part", "volume", "edition", "box set",
      // Genre and packaging words.
      "chapter", "memoir", "parenting", "fiction", "novel", "novels", "complete", "collection",
      "treasury", "omnibus", "anthology",
      // Marketing phrases.
      "timeless classic", "timeless classics", "classic literature", "great books", "must read",
      "bestseller", "bestsellers", "award winner", "award winners", "new york times bestseller",
      LITERARY_PRIZE,
      // Adaptation and format lines.
      "graphic novel", "comic adaptation", "illustrated edition", "pop-up book", "board book",
      PLAYWRIGHT_MANGA_LINE, "no fear shakespeare graphic novels",
      // Drama categories.
      "comedies", "tragedies", "histories",
      // A test entry and a foreign edition's series.
      "test", FOREIGN_EDITION_SERIES,
      // Early-reader imprint lines.
      "beginner", "beginner books", "i can read", "step into reading",
      // Classic-edition publisher lines.
      "penguin classics", "oxford world's classics",
      // Publisher programmes, subscription-service labels and reading levels.
      "audible originals", "kindle unlimited", "prime reading", "audible plus", "scribd originals",
      "oxford reading tree", "i can read level 1", "i can read level 2",
      "scholastic reader level 1",
      // Language-course lines.
      "pimsleur", "pimsleur spanish", "pimsleur french", "pimsleur german", "pimsleur italian",
      "pimsleur japanese", "pimsleur mandarin chinese", "pimsleur russian",
      "pimsleur portuguese", "pimsleur arabic", "pimsleur korean",
      // Podcast titles.
      "serial", "this american life", "radiolab",
      // One mystery anthology in three spellings.
      "ellery queen's mystery magazine", "ellery queen mystery magazine",
      "ellery queens mystery magazine",
      // Publisher lines of a playwright's works.
      "folger shakespeare library", "arden shakespeare", "pelican shakespeare",
      "oxford school shakespeare", "cambridge school shakespeare",
      // Criticism series on world writing.
      "twayne's world authors series", "bloom's modern critical views",
      // A French crime collection, with and without its accent.
      "série noire", "serie noire",
  });
  return rows;
}

// Author names that can land in the series field. The spacing and full stops of initials vary, and
// no step here evens them out, so one author can need several rows: "a. a. milne", "a.a. milne",
// "a a milne" and "aa milne". Phrases built on a name, such as "the world of eric carle", are rows
// too, because the bare name does not match them.
const SetRows& author_as_series() {
  // Accents count as differences: "jo nesbø" and "jo nesbo" stand side by side, and if the set
  // treated them as equal, the build would stop at the second.
  static const SetRows rows = build_set("AUTHOR_AS_SERIES", {
      // Children's and picture-book authors.
      "dr. seuss", "dr seuss", "dr.seuss", "dr. suess", "eric carle", "the world of eric carle",
      "mo willems", "roald dahl", "beatrix potter", "the world of beatrix potter",
      "julia donaldson", "sandra boynton", "stan and jan berenstain", "jan berenstain",
      "stan berenstain", "mercer mayer", "mercer mayer's little", "richard scarry",
      "a. a. milne", "a.a. milne", "a a milne", "aa milne", "e. b. white", "e.b. white",
      "eb white", "h. a. rey", "h.a. rey", "margaret wise brown", "shel silverstein",
      "judy blume", "beverly cleary", "maurice sendak", "arnold lobel", "laura numeroff",
      "kevin henkes", "peggy parish", "cynthia rylant", "jon klassen", "oliver jeffers",
      "anna dewdney", "audrey wood", "don freeman", "bill martin jr.", "bill martin jr",
      "ezra jack keats", "tomie depaola", "leo lionni", "dav pilkey", "jeff kinney",
      "r. l. stine", "r.l. stine", "rl stine", "ann m. martin", "mary pope osborne",
      "barbara park", "jan brett", "eric hill",
      // Adult-fiction authors.
      "stephen king", "dean koontz", "agatha christie", "james patterson", "lee child",
      "michael connelly", "john grisham", "jo nesbø", "jo nesbo", "stieg larsson",
      "nora roberts", "danielle steel", "j. d. robb", "j.d. robb", "jd robb", "terry pratchett",
      "sir terry pratchett", "brandon sanderson", "j. r. r. tolkien", "j.r.r. tolkien",
      "jrr tolkien", "george r. r. martin", "george r.r. martin", "george rr martin",
      "robert jordan", "clive cussler", "tom clancy", "dan brown", "anne rice",
      "charles dickens", "sue grafton", "janet evanovich",
  });
  return rows;
}

// Maps a series to the authors it may belong to. The list mixes different people and different
// spellings of one person, so its length is not a number of authors: "jack reacher" has two
// entries for two writers, "in death" has three for one. A match with any entry is therefore
// enough, and an author's name must be brought to lower case before it is compared. A series
// without a row is merely not covered; its absence says nothing about who wrote it.
const ListRows& series_ownership() {
  // Short and long forms of a series are separate rows with their own lists, such as "wallander",
  // "kurt wallander" and "inspector wallander". An author added to one form is not added to the
  // others, so related rows have to be edited together. LONG_SERIES_NAME is the same constant that
  // series_canonical uses as a key.
  static const ListRows rows = build_lists("SERIES_OWNERSHIP", {
      // Detectives, police units and a spy department.
      {"harry hole", {"jo nesbø", "jo nesbo"}},
      {"inspector harry hole", {"jo nesbø", "jo nesbo"}},
      {"department q", {"jussi adler-olsen"}},
      {"wallander", {"henning mankell"}},
      {"kurt wallander", {"henning mankell"}},
      {"inspector wallander", {"henning mankell"}},
      {"harry bosch", {"michael connelly"}},
      {"bosch", {"michael connelly"}},
      {"the lincoln lawyer", {"michael connelly"}},
      {"inspector rebus", {"ian rankin"}},
      {"rebus", {"ian rankin"}},
      {"inspector morse", {"colin dexter"}},
      {"hercule poirot", {"agatha christie", "sophie hannah"}},
      {"poirot", {"agatha christie"}},
      {"miss marple", {"agatha christie"}},
      {"maigret", {"georges simenon"}},
      {"inspector maigret", {"georges simenon"}},
      {"dalziel and pascoe", {"reginald hill"}},
      {"inspector lynley", {"elizabeth george"}},
      {"inspector banks", {"peter robinson"}},
      {"vera stanhope", {"ann cleeves"}},
      {"shetland", {"ann cleeves"}},
      {"inspector erlendur", {"arnaldur indriðason", "arnaldur indridason"}},
      {"fjällbacka", {"camilla läckberg", "camilla lackberg"}},
      {"millennium", {"stieg larsson", "david lagercrantz"}},
      {"slough house", {"mick herron"}},
      {"stephanie plum", {"janet evanovich"}},
      {"kinsey millhone", {"sue grafton"}},
      {"in death", {"j. d. robb", "j.d. robb", "jd robb"}},
      {"eve dallas", {"j. d. robb", "j.d. robb"}},
      {"alex cross", {"james patterson"}},
      {"women's murder club", {"james patterson"}},
      {"lincoln rhyme", {"jeffery deaver"}},
      {"cormoran strike", {"robert galbraith", "j.k. rowling"}},
      // Thriller heroes.
      {"jack reacher", {"lee child", "andrew child"}},
      {"reacher", {"lee child", "andrew child"}},
      {"jack ryan", {"tom clancy"}},
      {"mitch rapp", {"vince flynn", "kyle mills"}},
      {"gabriel allon", {"daniel silva"}},
      {"dirk pitt", {"clive cussler"}},
      {"jason bourne", {"robert ludlum", "eric van lustbader"}},
      {"robert langdon", {"dan brown"}},
      {"orphan x", {"gregg hurwitz"}},
      // Fantasy series.
      {LONG_SERIES_NAME, {"terry pratchett"}},
      {"the wheel of time", {"robert jordan", "brandon sanderson"}},
      {"wheel of time", {"robert jordan", "brandon sanderson"}},
      {"a song of ice and fire", {"george r. r. martin", "george r.r. martin"}},
      {"the stormlight archive", {"brandon sanderson"}},
      {"mistborn", {"brandon sanderson"}},
      {"the witcher", {"andrzej sapkowski"}},
      {"the dark tower", {"stephen king"}},
      {"the dresden files", {"jim butcher"}},
      {"the kingkiller chronicle", {"patrick rothfuss"}},
      // Picture-book and early-reader series.
      {"the cat in the hat", {"dr. seuss", "dr seuss"}},
      {"elephant and piggie", {"mo willems"}},
      {"knuffle bunny", {"mo willems"}},
      {"the very hungry caterpillar", {"eric carle"}},
      {"peter rabbit", {"beatrix potter"}},
      {"little critter", {"mercer mayer"}},
      {"frog and toad", {"arnold lobel"}},
      {"curious george", {"h. a. rey", "h.a. rey"}},
      {"if you give a mouse a cookie", {"laura numeroff"}},
      {"llama llama", {"anna dewdney"}},
      {"the gruffalo", {"julia donaldson"}},
      {"magic tree house", {"mary pope osborne"}},
      {"junie b. jones", {"barbara park"}},
      {"henry and mudge", {"cynthia rylant"}},
      {"dog man", {"dav pilkey"}},
      {"captain underpants", {"dav pilkey"}},
  });
  return rows;
}

// Maps a book title to its place in the long series. The places run from 1 to 41 without a gap, in
// one count across the sub-series, so "wintersmith" is 35 and not a place among the books about
// its own heroine. The key is the title alone: "eric" or "the truth" could be another writer's
// book, so the place means something only once the book is known to belong to this series.
const TextRows& long_series_sequence() {
  // Punctuation is part of the key: "thud!" and "guards! guards!" are found only with their
  // exclamation marks, and "the shepherd's crown" only with the straight apostrophe. The places
  // are texts because the map holds texts, so they need converting before any arithmetic or
  // numeric ordering: as texts, "10" sorts before "2".
  static const TextRows rows = build_map("LONG_SERIES_SEQUENCE", {
      {"the colour of magic", "1"},
      {"the light fantastic", "2"},
      {"equal rites", "3"},
      {"mort", "4"},
      {"sourcery", "5"},
      {"wyrd sisters", "6"},
      {"pyramids", "7"},
      {"guards! guards!", "8"},
      {"eric", "9"},
      {"moving pictures", "10"},
      {"reaper man", "11"},
      {"witches abroad", "12"},
      {"small gods", "13"},
      {"lords and ladies", "14"},
      {"men at arms", "15"},
      {"soul music", "16"},
      {"interesting times", "17"},
      {"maskerade", "18"},
      {"feet of clay", "19"},
      {"hogfather", "20"},
      {"jingo", "21"},
      {"the last continent", "22"},
      {"carpe jugulum", "23"},
      {"the fifth elephant", "24"},
      {"the truth", "25"},
      {"thief of time", "26"},
      {"the last hero", "27"},
      {"the amazing maurice and his educated rodents", "28"},
      {"night watch", "29"},
      {"the wee free men", "30"},
      {"monstrous regiment", "31"},
      {"a hat full of sky", "32"},
      {"going postal", "33"},
      {"thud!", "34"},
      {"wintersmith", "35"},
      {"making money", "36"},
      {"unseen academicals", "37"},
      {"i shall wear midnight", "38"},
      {"snuff", "39"},
      {"raising steam", "40"},
      {"the shepherd's crown", "41"},
  });
  return rows;
}

// Names of parts of the long series that can stand in the series field in place of the whole.
// Three forms beginning with "the" are added to the names from LONG_SERIES_SUBSERIES.
const SetRows& long_series_orphans() {
  // An array cannot be spread into a braced list, so its elements are named one by one. A ninth
  // element would have to be added here by hand, and none of them may equal one of the three
  // literals, or the build aborts.
  static const SetRows rows = build_set("LONG_SERIES_ORPHANS", {
      LONG_SERIES_SUBSERIES[0], LONG_SERIES_SUBSERIES[1], LONG_SERIES_SUBSERIES[2],
      LONG_SERIES_SUBSERIES[3], LONG_SERIES_SUBSERIES[4], LONG_SERIES_SUBSERIES[5],
      LONG_SERIES_SUBSERIES[6], LONG_SERIES_SUBSERIES[7], "the witches", "the city watch",
      "the watch",
  });
  return rows;
}

// Characters whose names are also genuine series names, so that a person's name in the series
// field is not by itself a mistake. The rows are the fuller forms: "jack reacher" is here,
// "reacher" is not. The order of lookups matters, because series_canonical can turn a name found
// here into one that is not: "john rebus" becomes "Inspector Rebus" and "eve dallas" becomes "In
// Death", and neither result has a row in this table.
const SetRows& valid_character_series() {
  static const SetRows rows = build_set("VALID_CHARACTER_SERIES", {
      // Detectives and investigators.
      "jack reacher", "harry bosch", "alex cross", "harry hole", "kurt wallander",
      "lincoln rhyme", "kinsey millhone", "stephanie plum", "eve dallas", "john rebus",
      "vera stanhope", "jimmy perez", "cormoran strike", "temperance brennan", "kay scarpetta",
      "dave robicheaux", "elvis cole", "joe pickett", "walt longmire", "armand gamache",
      "ruth galloway", "maisie dobbs", "amelia peabody",
      // Thriller heroes.
      "jack ryan", "mitch rapp", "gabriel allon", "jason bourne", "dirk pitt", "scot harvath",
      "evan smoak", "robert langdon", "james bond",
      // Classic sleuths.
      "sherlock holmes", "hercule poirot", "miss marple", "lord peter wimsey", "father brown",
      "nero wolfe", "philip marlowe", "perry mason", "albert campion",
      // Young readers' heroes and sleuths.
      "nancy drew", "encyclopedia brown", "cam jansen", "junie b. jones", "judy moody",
      "ramona quimby", "amelia bedelia", "jigsaw jones", "percy jackson", "harry potter",
      "artemis fowl", "alex rider", "geronimo stilton", "ivy and bean",
  });
  return rows;
}

// Maps a lower-case spelling to the name as it should be shown. Rows that differ from their value
// only in capitals, such as "jo nesbø", are not idle: they give a correctly spelled name its
// capitals back. A rule for initials could not replace the table, since "t.j. klune" loses its
// full stops while "jk rowling" gains them, and "ursula le guin" gains a whole initial. A name
// without a row has no canonical form here, so the caller has to decide what to do with it.
const TextRows& author_canonical() {
  // Some keys are deliberate near-misses and should not be tidied: "j.k . rowling" has a stray
  // space, and "arnaldur indriđason" has a d with a stroke where the value has the Icelandic eth,
  // though the two letters look much alike. Correcting such a key would lose the variant or, if
  // the corrected form is already a row, abort the build.
  static const TextRows rows = build_map("AUTHOR_CANONICAL", {
      {"j. r. r. tolkien", "J. R. R. Tolkien"},
      {"j.r.r. tolkien", "J. R. R. Tolkien"},
      {"jrr tolkien", "J. R. R. Tolkien"},
      {"j.r.r . tolkien", "J. R. R. Tolkien"},
      {"j. k. rowling", "J. K. Rowling"},
      {"j.k. rowling", "J. K. Rowling"},
      {"jk rowling", "J. K. Rowling"},
      {"j.k . rowling", "J. K. Rowling"},
      {"george r. r. martin", "George R. R. Martin"},
      {"george r.r. martin", "George R. R. Martin"},
      {"george rr martin", "George R. R. Martin"},
      {"c. s. lewis", "C. S. Lewis"},
      {"c.s. lewis", "C. S. Lewis"},
      {"cs lewis", "C. S. Lewis"},
      {"j. d. robb", "J. D. Robb"},
      {"j.d. robb", "J. D. Robb"},
      {"jd robb", "J. D. Robb"},
      {"r. l. stine", "R. L. Stine"},
      {"r.l. stine", "R. L. Stine"},
      {"rl stine", "R. L. Stine"},
      {"a. a. milne", "A. A. Milne"},
      {"a.a. milne", "A. A. Milne"},
      {"aa milne", "A. A. Milne"},
      {"e. b. white", "E. B. White"},
      {"e.b. white", "E. B. White"},
      {"eb white", "E. B. White"},
      {"h. g. wells", "H. G. Wells"},
      {"h.g. wells", "H. G. Wells"},
      {"p. g. wodehouse", "P. G. Wodehouse"},
      {"p.g. wodehouse", "P. G. Wodehouse"},
      {"j. m. barrie", "J. M. Barrie"},
      {"j.m. barrie", "J. M. Barrie"},
      {"c. j. box", "C. J. Box"},
      {"c.j. box", "C. J. Box"},
      {"n. k. jemisin", "N. K. Jemisin"},
      {"n.k. jemisin", "N. K. Jemisin"},
      {"v. e. schwab", "V. E. Schwab"},
      {"v.e. schwab", "V. E. Schwab"},
      {"r. f. kuang", "R. F. Kuang"},
      {"r.f. kuang", "R. F. Kuang"},
      {"m. c. beaton", "M. C. Beaton"},
      {"m.c. beaton", "M. C. Beaton"},
      {"p. d. james", "P. D. James"},
      {"p.d. james", "P. D. James"},
      {"h. p. lovecraft", "H. P. Lovecraft"},
      {"h.p. lovecraft", "H. P. Lovecraft"},
      {"hp lovecraft", "H. P. Lovecraft"},
      {"r. a. salvatore", "R. A. Salvatore"},
      {"r.a. salvatore", "R. A. Salvatore"},
      {"k. a. applegate", "K. A. Applegate"},
      {"k.a. applegate", "K. A. Applegate"},
      {"g. k. chesterton", "G. K. Chesterton"},
      {"g.k. chesterton", "G. K. Chesterton"},
      {"s. e. hinton", "S. E. Hinton"},
      {"s.e. hinton", "S. E. Hinton"},
      {"j. d. salinger", "J. D. Salinger"},
      {"j.d. salinger", "J. D. Salinger"},
      {"w. e. b. du bois", "W. E. B. Du Bois"},
      {"w.e.b. du bois", "W. E. B. Du Bois"},
      {"w.e.b. dubois", "W. E. B. Du Bois"},
      {"f. scott fitzgerald", "F. Scott Fitzgerald"},
      {"f scott fitzgerald", "F. Scott Fitzgerald"},
      {"l. frank baum", "L. Frank Baum"},
      {"l frank baum", "L. Frank Baum"},
      {"e. m. forster", "E. M. Forster"},
      {"e.m. forster", "E. M. Forster"},
      {"t. h. white", "T. H. White"},
      {"t.h. white", "T. H. White"},
      {"j. a. jance", "J. A. Jance"},
      {"j.a. jance", "J. A. Jance"},
      {"iain m. banks", "Iain M. Banks"},
      // Two authors who write their initials without full stops.
      {"tj klune", "TJ Klune"},
      {"t.j. klune", "TJ Klune"},
      {"e l james", "E L James"},
      {"e.l. james", "E L James"},
      {"el james", "E L James"},
      // A missing middle initial.
      {"ursula k. le guin", "Ursula K. Le Guin"},
      {"ursula k le guin", "Ursula K. Le Guin"},
      {"ursula le guin", "Ursula K. Le Guin"},
      {"philip k. dick", "Philip K. Dick"},
      {"philip k dick", "Philip K. Dick"},
      {"stephen r. donaldson", "Stephen R. Donaldson"},
      {"robert a. heinlein", "Robert A. Heinlein"},
      {"robert heinlein", "Robert A. Heinlein"},
      // Diacritics missing or replaced.
      {"jo nesbø", "Jo Nesbø"},
      {"jo nesbo", "Jo Nesbø"},
      {"jo nesbö", "Jo Nesbø"},
      {"åsa larsson", "Åsa Larsson"},
      {"asa larsson", "Åsa Larsson"},
      {"émile zola", "Émile Zola"},
      {"emile zola", "Émile Zola"},
      {"honoré de balzac", "Honoré de Balzac"},
      {"honore de balzac", "Honoré de Balzac"},
      {"hergé", "Hergé"},
      {"herge", "Hergé"},
      {"camilla läckberg", "Camilla Läckberg"},
      {"camilla lackberg", "Camilla Läckberg"},
      {"arnaldur indridason", "Arnaldur Indriðason"},
      {"arnaldur indriđason", "Arnaldur Indriðason"},
      {"gabriel garcía márquez", "Gabriel García Márquez"},
      {"gabriel garcia marquez", "Gabriel García Márquez"},
      {"carlos ruiz zafón", "Carlos Ruiz Zafón"},
      {"carlos ruiz zafon", "Carlos Ruiz Zafón"},
      {"stanisław lem", "Stanisław Lem"},
      {"stanislaw lem", "Stanisław Lem"},
      {"ragnar jónasson", "Ragnar Jónasson"},
      {"ragnar jonasson", "Ragnar Jónasson"},
      {"yrsa sigurðardóttir", "Yrsa Sigurðardóttir"},
      {"yrsa sigurdardottir", "Yrsa Sigurðardóttir"},
      {"antoine de saint-exupéry", "Antoine de Saint-Exupéry"},
      {"antoine de saint-exupery", "Antoine de Saint-Exupéry"},
      // Particles written together or apart.
      {"daphne du maurier", "Daphne du Maurier"},
      {"daphne dumaurier", "Daphne du Maurier"},
      {"don delillo", "Don DeLillo"},
      {"don de lillo", "Don DeLillo"},
      // A pen name.
      {"dr. seuss", "Dr. Seuss"},
      {"dr seuss", "Dr. Seuss"},
      {"dr.seuss", "Dr. Seuss"},
  });
  return rows;
}

// Maps the names a series goes by to the one that should be shown. Aliases point straight at the
// final name, so one lookup is enough: "eve dallas" gives "In Death" without a step between. The
// direction follows no rule: "wallander" grows to "Kurt Wallander", "inspector maigret" shrinks to
// "Maigret", and "téméraire" loses its accents. The author plays no part, so a general word such
// as "inheritance" is taken for The Inheritance Cycle whoever wrote the book.
const TextRows& series_canonical() {
  // The aliases of the long series share LONG_SERIES_DISPLAY_NAME, so changing that constant
  // renames them all together. The quotation marks in "\"city watch\"" belong to the key, and the
  // name without them is a different key. "harry potter #2" gives only the series name; the number
  // in it is not passed on, so a caller that wants the position must read it before the name is
  // replaced.
  static const TextRows rows = build_map("SERIES_CANONICAL", {
      // The long series, its sub-series and its combined names.
      {LONG_SERIES_NAME, LONG_SERIES_DISPLAY_NAME},
      {"discworld novels", LONG_SERIES_DISPLAY_NAME},
      {"rincewind", LONG_SERIES_DISPLAY_NAME},
      {"tiffany aching", LONG_SERIES_DISPLAY_NAME},
      {"moist von lipwig", LONG_SERIES_DISPLAY_NAME},
      {"\"city watch\"", LONG_SERIES_DISPLAY_NAME},
      {"discworld - rincewind", LONG_SERIES_DISPLAY_NAME},
      {"discworld - witches", LONG_SERIES_DISPLAY_NAME},
      {"discworld - death", LONG_SERIES_DISPLAY_NAME},
      {"discworld - city watch", LONG_SERIES_DISPLAY_NAME},
      {"discworld - tiffany aching", LONG_SERIES_DISPLAY_NAME},
      {"discworld - moist von lipwig", LONG_SERIES_DISPLAY_NAME},
      {"discworld - industrial revolution", LONG_SERIES_DISPLAY_NAME},
      // Fantasy and science fiction.
      {"a song of ice and fire", "A Song of Ice and Fire"},
      {"song of ice and fire", "A Song of Ice and Fire"},
      {"a song of ice & fire", "A Song of Ice and Fire"},
      {"game of thrones", "A Song of Ice and Fire"},
      {"the wheel of time", "The Wheel of Time"},
      {"wheel of time", "The Wheel of Time"},
      {"the stormlight archive", "The Stormlight Archive"},
      {"stormlight archive", "The Stormlight Archive"},
      {"mistborn", "Mistborn"},
      {"mistborn saga", "Mistborn"},
      {"the dark tower", "The Dark Tower"},
      {"the kingkiller chronicle", "The Kingkiller Chronicle"},
      {"the inheritance cycle", "The Inheritance Cycle"},
      {"inheritance cycle", "The Inheritance Cycle"},
      {"inheritance", "The Inheritance Cycle"},
      {"the dresden files", "The Dresden Files"},
      {"dresden files", "The Dresden Files"},
      {"the expanse", "The Expanse"},
      {"outlander", "Outlander"},
      {"outlander saga", "Outlander"},
      {"the witcher", "The Witcher"},
      {"the witcher saga", "The Witcher"},
      {"the witcher world", "The Witcher"},
      {"the earthsea cycle", "The Earthsea Cycle"},
      {"earthsea cycle", "The Earthsea Cycle"},
      {"earthsea", "The Earthsea Cycle"},
      {"dune", "Dune"},
      {"dune saga", "Dune"},
      {"harry potter", "Harry Potter"},
      {"harry potter (rowling)", "Harry Potter"},
      {"harry potter #2", "Harry Potter"},
      {"the chronicles of narnia", "The Chronicles of Narnia"},
      {"narnia", "The Chronicles of Narnia"},
      {"the chronicles of narnia (publication order)", "The Chronicles of Narnia"},
      {"the lord of the rings", "The Lord of the Rings"},
      {"lord of the rings", "The Lord of the Rings"},
      {"percy jackson and the olympians", "Percy Jackson and the Olympians"},
      {"percy jackson & the olympians", "Percy Jackson and the Olympians"},
      {"percy jackson", "Percy Jackson and the Olympians"},
      {"the hunger games", "The Hunger Games"},
      {"hunger games", "The Hunger Games"},
      {"the hitchhiker's guide to the galaxy", "The Hitchhiker's Guide to the Galaxy"},
      {"hitchhiker's guide to the galaxy", "The Hitchhiker's Guide to the Galaxy"},
      {"his dark materials", "His Dark Materials"},
      {"the belgariad", "The Belgariad"},
      {"belgariad", "The Belgariad"},
      {"temeraire", "Temeraire"},
      {"téméraire", "Temeraire"},
      // Crime, detectives and thrillers.
      {"jack reacher", "Jack Reacher"},
      {"reacher", "Jack Reacher"},
      {"harry bosch", "Harry Bosch"},
      {"bosch", "Harry Bosch"},
      {"inspector rebus", "Inspector Rebus"},
      {"rebus", "Inspector Rebus"},
      {"di rebus", "Inspector Rebus"},
      {"d.i. rebus", "Inspector Rebus"},
      {"john rebus", "Inspector Rebus"},
      {"inspector morse", "Inspector Morse"},
      {"morse", "Inspector Morse"},
      {"hercule poirot", "Hercule Poirot"},
      {"poirot", "Hercule Poirot"},
      {"hercule poirot mysteries", "Hercule Poirot"},
      {"hercule poirot mystery", "Hercule Poirot"},
      {"miss marple", "Miss Marple"},
      {"kurt wallander", "Kurt Wallander"},
      {"wallander", "Kurt Wallander"},
      {"inspector wallander", "Kurt Wallander"},
      {"harry hole", "Harry Hole"},
      {"alex cross", "Alex Cross"},
      {"alex cross novels", "Alex Cross"},
      {"stephanie plum", "Stephanie Plum"},
      {"kinsey millhone", "Kinsey Millhone"},
      {"in death", "In Death"},
      {"eve dallas", "In Death"},
      {"maigret", "Maigret"},
      {"inspector maigret", "Maigret"},
      {"dalziel and pascoe", "Dalziel and Pascoe"},
      {"dalziel & pascoe", "Dalziel and Pascoe"},
      {"cormoran strike", "Cormoran Strike"},
      {"cormoran strike mysteries", "Cormoran Strike"},
      {"sherlock holmes", "Sherlock Holmes"},
      {"sherlock holmes original adventures", "Sherlock Holmes"},
      {"the southern vampire mysteries", "The Southern Vampire Mysteries"},
      {"southern vampire mysteries", "The Southern Vampire Mysteries"},
      {"sookie stackhouse", "The Southern Vampire Mysteries"},
      {"vera stanhope", "Vera Stanhope"},
      {"dci vera stanhope", "Vera Stanhope"},
      {"gabriel allon", "Gabriel Allon"},
      // Historical series.
      {"aubrey & maturin", "Aubrey-Maturin"},
      {"aubrey-maturin sequence", "Aubrey-Maturin"},
      {"aubrey and maturin", "Aubrey-Maturin"},
      {"wars of the roses", "Wars of the Roses"},
      {"war of the roses", "Wars of the Roses"},
      {"poldark", "Poldark"},
      {"poldark saga", "Poldark"},
      {"the cazalet chronicles", "The Cazalet Chronicles"},
      {"cazalet chronicles", "The Cazalet Chronicles"},
      {"shardlake", "Shardlake"},
      {"matthew shardlake", "Shardlake"},
      // Children's and young readers' series.
      {"magic tree house", "Magic Tree House"},
      {"the berenstain bears", "The Berenstain Bears"},
      {"berenstain bears", "The Berenstain Bears"},
      {"winnie-the-pooh", "Winnie-the-Pooh"},
      {"winnie the pooh", "Winnie-the-Pooh"},
      {"the baby-sitters club", "The Baby-Sitters Club"},
      {"baby-sitters club", "The Baby-Sitters Club"},
      {"nancy drew", "Nancy Drew"},
      {"nancy drew mystery stories", "Nancy Drew"},
      {"the hardy boys", "The Hardy Boys"},
      {"hardy boys", "The Hardy Boys"},
      {"artemis fowl", "Artemis Fowl"},
      {"alex rider", "Alex Rider"},
      {"goosebumps", "Goosebumps"},
  });
  return rows;
}

}  // namespace detail
}  // namespace validation::lookups
