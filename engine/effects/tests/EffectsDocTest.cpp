// docs/effects.md against the engine's effect tables (BuiltinEffects.h): every built-in effect
// under its device name and type number, its parameters by message name in index order, and
// their defaults, so that the page cannot drift from what the engine does. The defaults of a
// smoothing control are written as the value a device sends (s) and compared as the factor the
// engine keeps (1 + 70·s²).
//
// Page layout read here: an effect's section starts with "## <device name> (type <n>)"; its table
// rows start with "| `<name>`" and their second cell holds the default (several numbers for a
// row that sets several values, as "RGB" does). The overview table's rows are
// "| <device name> | <type> | …".

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/effects/BuiltinEffects.h"

namespace tolvane {
namespace {

struct DocRow {
  std::string name;
  std::vector<double> defaults;
};

struct DocEffect {
  std::string deviceName;
  int32_t type = 0;
  std::vector<DocRow> rows;
};

struct DocPage {
  std::vector<DocEffect> sections;                      // in page order
  std::vector<std::pair<std::string, int32_t>> overview;  // (device name, type) in page order
};

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) out.push_back(cell);
  return out;
}

std::vector<double> numbersIn(const std::string& text) {
  static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?)");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod(it->str()));
  return out;
}

DocPage parsePage(const std::string& text) {
  static const std::regex heading(R"(^## (Fx[A-Za-z]+) \(type ([0-9]+)\)\s*$)");
  static const std::regex overviewRow(R"(^\| (Fx[A-Za-z]+) \| ([0-9]+) \|)");
  static const std::regex parameterRow(R"(^\| `([A-Za-z0-9]+)`)");
  DocPage page;
  DocEffect* current = nullptr;
  std::stringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, heading)) {
      page.sections.push_back(DocEffect{m[1].str(), std::stoi(m[2].str()), {}});
      current = &page.sections.back();
    } else if (line.starts_with("## ")) {
      current = nullptr;
    } else if (std::regex_search(line, m, overviewRow)) {
      page.overview.emplace_back(m[1].str(), std::stoi(m[2].str()));
    } else if (current != nullptr && std::regex_search(line, m, parameterRow)) {
      const auto row = cells(line);
      current->rows.push_back(DocRow{m[1].str(), row.size() > 1 ? numbersIn(row[1]) : std::vector<double>{}});
    }
  }
  return page;
}

bool sameDefault(const EffectParameter& parameter, double written) {
  if (parameter.kind == ParameterKind::Control)
    return std::fabs((1.0 + 70.0 * written * written) - parameter.defaultValue) <= 0.01;
  return std::fabs(written - parameter.defaultValue) <= 1e-9;
}

std::string text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Every way the page differs from the tables, one line each; empty when they agree.
std::vector<std::string> differences(const DocPage& page) {
  std::vector<std::string> out;
  const auto types = builtinEffectTypes();

  std::vector<std::pair<std::string, int32_t>> expected;
  for (const auto& t : types) expected.emplace_back(std::string(t.deviceName), t.type);
  if (page.overview != expected) out.push_back("the overview table does not list every effect with its type, in type order");

  std::vector<std::pair<std::string, int32_t>> sections;
  for (const auto& s : page.sections) sections.emplace_back(s.deviceName, s.type);
  if (sections != expected) out.push_back("the sections are not one per effect with its type, in type order");

  std::map<std::string, const DocEffect*> byName;
  for (const auto& s : page.sections) byName[s.deviceName] = &s;
  for (const auto& t : types) {
    const std::string device(t.deviceName);
    auto found = byName.find(device);
    if (found == byName.end()) {
      out.push_back(device + ": no section");
      continue;
    }
    const DocEffect& doc = *found->second;
    // Walk the table: each named parameter is the next row; the unnamed entries after it take
    // that row's further numbers.
    size_t row = 0;
    for (size_t i = 0; i < t.parameters.size();) {
      const EffectParameter& p = t.parameters[i];
      if (row >= doc.rows.size()) {
        out.push_back(device + ": no row for \"" + std::string(p.name) + "\"");
        break;
      }
      const DocRow& r = doc.rows[row++];
      if (r.name != p.name) {
        out.push_back(device + ": row \"" + r.name + "\" where the table has \"" + std::string(p.name) + "\"");
        break;
      }
      size_t values = 1;
      while (i + values < t.parameters.size() && t.parameters[i + values].name.empty()) ++values;
      if (r.defaults.size() != values) {
        out.push_back(device + " " + r.name + ": " + std::to_string(r.defaults.size()) + " defaults written, " +
                      std::to_string(values) + " values");
      } else {
        for (size_t k = 0; k < values; ++k)
          if (!sameDefault(t.parameters[i + k], r.defaults[k]))
            out.push_back(device + " " + r.name + ": default " + text(r.defaults[k]) + ", the table has " +
                          text(t.parameters[i + k].defaultValue));
      }
      i += values;
    }
    if (row < doc.rows.size())
      out.push_back(device + ": row \"" + doc.rows[row].name + "\" is not a parameter of the effect");
  }
  return out;
}

std::string readPage() {
  std::ifstream file(std::string(TOLVANE_SOURCE_DIR) + "/docs/effects.md");
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(EffectsDoc, ThePageDescribesEveryBuiltinEffectAsTheTablesDo) {
  const std::string page = readPage();
  ASSERT_FALSE(page.empty()) << "docs/effects.md is missing";
  const DocPage parsed = parsePage(page);
  EXPECT_EQ(parsed.sections.size(), builtinEffectTypes().size());
  const auto found = differences(parsed);
  EXPECT_TRUE(found.empty()) << joined(found);
}

// The comparison finds each kind of drift: the page changed in one place no longer agrees.
TEST(EffectsDoc, EachKindOfDriftIsFound) {
  const std::string page = readPage();
  ASSERT_FALSE(page.empty());
  struct Case {
    const char* what;
    std::string from, to;
  };
  const std::vector<Case> cases{
      {"a default", "| `brightness` | 0 |", "| `brightness` | 0.5 |"},
      {"a parameter's name", "| `glowWidth` |", "| `glowwidth` |"},
      {"a type number", "## FxWave (type 29)", "## FxWave (type 30)"},
      {"an effect's section", "## FxHueSat (type 30)", "## FxHueSaturation (type 30)"},
      {"the overview", "| FxCrop | 13 |", "| FxCrop | 12 |"},
      {"a smoothing default", "| `smoothing` | 0.1195 |", "| `smoothing` | 0 |"},
      {"one of several values", "| `RGB` (3 values) | 0 0 0 |", "| `RGB` (3 values) | 0 0 |"},
      {"a row too many", "| `right` | 0 |", "| `right` | 0 | x |\n| `middle` | 0 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = page;
    const size_t at = changed.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    changed.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(differences(parsePage(changed)).empty());
  }
  // Two rows in the other order.
  std::string swapped = page;
  const std::string red = "| `red` |", green = "| `green` |";
  const size_t r = swapped.find(red), g = swapped.find(green);
  ASSERT_TRUE(r != std::string::npos && g != std::string::npos);
  swapped.replace(g, green.size(), red);
  swapped.replace(r, red.size(), green);
  EXPECT_FALSE(differences(parsePage(swapped)).empty());
}

}  // namespace
}  // namespace tolvane
