/*
 * Fills a Config from a parsed TOML table, driven by lists of rules that pair a key with a
 * function writing one member. Decoding starts at the root with the rules of Config; a rule for a
 * nested record calls the same table decoder again with that record's own rules. Within a table,
 * keys are first matched to rules, then sorted so that the preferred spelling is written last,
 * then decoded. The first error ends the whole decoding and is passed up unchanged.
 */
#include "config/decode.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "config/fold.h"

namespace kvstore::config {

namespace {

// How a value is named in the error of a record field that meets it: the type a generic TOML
// decoder would hold it in.
std::string_view DecodedTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "map[string]interface {}";
    case toml::node_type::array: {
      const toml::array& array = *node.as_array();
      // all_of is true for an empty array, so emptiness is tested apart: [] is named "[]interface
      // {}", and only a non-empty array holding nothing but tables gets the other name.
      const bool of_tables = !array.empty() && std::all_of(array.begin(), array.end(),
                                                           [](auto& e) { return e.is_table(); });
      return of_tables ? "[]map[string]interface {}" : "[]interface {}";
    }
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "int64";
    case toml::node_type::floating_point:
      return "float64";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::date:
      return "toml.LocalDate";
    case toml::node_type::time:
      return "toml.LocalTime";
    case toml::node_type::date_time:
      // The offset is optional in TOML: 1979-05-27T07:32:00Z has one, and the same text without
      // the Z is a local date-time.
      return node.as_date_time()->get().offset ? "time.Time" : "toml.LocalDatetime";
    case toml::node_type::none:
      break;
  }
  return "nil";
}

// The TOML names of the same kinds, used where a scalar or list field meets a wrong value;
// DecodedTypeName serves the records. The two wordings are part of the error texts and must not be
// mixed.
std::string_view TomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return node.as_date_time()->get().offset ? "datetime" : "local datetime";
    case toml::node_type::none:
      break;
  }
  return "value";
}

// For port = "1" under [Mysql] this yields "toml: cannot decode TOML string into integer field
// Mysql.Port".
std::unexpected<Error> KindError(const toml::node& node, std::string_view kind,
                                 const std::string& path) {
  return Fail("toml: cannot decode TOML " + std::string(TomlTypeName(node)) + " into " +
              std::string(kind) + " field " + path);
}

template <typename Record>
struct FieldRule {
  std::string_view name;  // the TOML key
  // Writes the value into the record or returns an error; the path serves the error text only.
  std::function<Status(Record&, const toml::node&, const std::string& path)> decode;
};

template <typename Record>
using Rules = std::vector<FieldRule<Record>>;

// Builds the rule for a field holding a single value. The kind is captured as a view, so it must
// outlive the rule; the callers below pass string literals.
template <typename Record, typename T>
FieldRule<Record> Scalar(std::string_view name, T Record::*member, std::string_view kind) {
  return {name, [member, kind](Record& record, const toml::node& node, const std::string& path) {
            // Null unless the node has exactly this type. Nothing is converted: 3306.0 is refused
            // for an integer field although its value is whole.
            const toml::value<T>* value = node.as<T>();
            if (value == nullptr) return Status(KindError(node, kind, path));
            record.*member = value->get();
            return Status();
          }};
}

template <typename Record>
FieldRule<Record> Text(std::string_view name, std::string Record::*member) {
  return Scalar(name, member, "string");
}

template <typename Record>
FieldRule<Record> Integer(std::string_view name, std::int64_t Record::*member) {
  return Scalar(name, member, "integer");
}

template <typename Record>
FieldRule<Record> Boolean(std::string_view name, bool Record::*member) {
  return Scalar(name, member, "boolean");
}

template <typename Record>
FieldRule<Record> TextList(std::string_view name, std::vector<std::string> Record::*member) {
  return {
      name, [member](Record& record, const toml::node& node, const std::string& path) {
        const toml::array* array = node.as_array();
        if (array == nullptr) return Status(KindError(node, "string array", path));
        // Collected aside and moved in at the end, so a bad element leaves the member as it was,
        // and a second matching key replaces the list instead of adding to it.
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < array->size(); ++i) {
          const toml::value<std::string>* text = (*array)[i].as_string();
          if (text == nullptr) {
            return Status(KindError((*array)[i], "string", path + "[" + std::to_string(i) + "]"));
          }
          texts.push_back(text->get());
        }
        record.*member = std::move(texts);
        return Status();
      }};
}

// Declared ahead because it and Table depend on each other: the rules that Table makes call it for
// the nested record.
template <typename Record>
Status DecodeTable(const toml::table& table, const Rules<Record>& rules, Record& record,
                   const std::string& path);

// The nested rules are captured by reference, not copied, so they must live as long as the rule;
// here they are constants at namespace scope.
template <typename Record, typename Nested>
FieldRule<Record> Table(std::string_view name, Nested Record::*member, std::string_view type_name,
                        const Rules<Nested>& nested_rules) {
  return {
      name, [member, type_name, &nested_rules](Record& record, const toml::node& node,
                                               const std::string& path) {
        const toml::table* table = node.as_table();
        if (table == nullptr) {
          return Status(Fail("toml: type mismatch for " + std::string(type_name) +
                             ": expected table but found " + std::string(DecodedTypeName(node))));
        }
        // The nested record is not reset first, which is what lets [mysql] and [MYSQL] merge into
        // one record.
        return DecodeTable(*table, nested_rules, record.*member, path);
      }};
}

// One key of a table with the field it fills.
struct Match {
  // This view and the node pointer refer into the table being decoded and are valid only while it
  // is.
  std::string_view key;
  const toml::node* node;
  // Index into the rules; several matches may carry the same one.
  std::size_t field;
  bool exact;
  toml::source_position at;
};

template <typename Record>
Status DecodeTable(const toml::table& table, const Rules<Record>& rules, Record& record,
                   const std::string& path) {
  std::vector<Match> matches;
  for (auto&& [key, node] : table) {
    const std::string_view name = key.str();
    // The exact spelling is looked up among all rules before folding is tried, so a key that names
    // one field exactly cannot be taken by an earlier rule that merely folds to it.
    auto exact = std::find_if(rules.begin(), rules.end(),
                              [&](const FieldRule<Record>& rule) { return rule.name == name; });
    auto folded = exact != rules.end()
                      ? exact
                      : std::find_if(rules.begin(), rules.end(), [&](const FieldRule<Record>& r) {
                          return EqualFold(name, r.name);
                        });
    // A key that fits no rule is skipped without an error, whatever its value; a misspelt setting
    // therefore leaves the default in force.
    if (folded == rules.end()) continue;
    matches.push_back({name, &node, static_cast<std::size_t>(folded - rules.begin()),
                       exact != rules.end(), key.source().begin});
  }
  // Later decodes overwrite earlier ones: inexact matches in file order, then the exact ones.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    // When just one of the two is exact, it sorts last. For HOST = "a", host = "exact", Host = "c"
    // on successive lines the order is HOST, Host, host, and "exact" remains.
    if (a.exact != b.exact) return b.exact;
    // The positions are needed because toml++ iterates a table by key, not by place in the file.
    // The column decides within an inline table, where keys share a line.
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  for (const Match& match : matches) {
    // Uses the spelling of the file, so that operators find the key they wrote; at the root the
    // path is empty and no leading dot appears.
    const std::string key_path =
        path.empty() ? std::string(match.key) : path + "." + std::string(match.key);
    // Each match is decoded, even one about to be overwritten, so its kind is checked as well. On
    // failure the record stays partly filled, and Decode discards it.
    if (Status status = rules[match.field].decode(record, *match.node, key_path); !status) {
      return status;
    }
  }
  return {};
}

// A field added to the struct needs a row in its list; without one its key counts as unknown and
// is passed over in silence.
const Rules<ServerConfig> kServerRules = {
    Text("listen", &ServerConfig::listen),
    Integer("max_body_bytes", &ServerConfig::max_body_bytes),
    TextList("trusted_proxies", &ServerConfig::trusted_proxies),
    Integer("shutdown_timeout", &ServerConfig::shutdown_timeout),
    Integer("header_timeout", &ServerConfig::header_timeout),
    Integer("body_timeout", &ServerConfig::body_timeout),
    Integer("idle_timeout", &ServerConfig::idle_timeout),
    Integer("write_timeout", &ServerConfig::write_timeout),
    Text("tls_certificate", &ServerConfig::tls_certificate),
    Text("tls_key", &ServerConfig::tls_key),
};

// Only the kind of a value is checked here, not its range: a negative port is stored as it stands.
const Rules<MysqlConfig> kMysqlRules = {
    Text("host", &MysqlConfig::host),
    Integer("port", &MysqlConfig::port),
    Text("user", &MysqlConfig::user),
    Text("password", &MysqlConfig::password),
    Text("database", &MysqlConfig::database),
    Integer("max_conn", &MysqlConfig::max_conn),
    Integer("max_idle_conn", &MysqlConfig::max_idle_conn),
    Boolean("causal_reads", &MysqlConfig::causal_reads),
    Integer("connect_timeout", &MysqlConfig::connect_timeout),
    Integer("read_timeout", &MysqlConfig::read_timeout),
    Integer("write_timeout", &MysqlConfig::write_timeout),
};

// These two carry no TOML key of their own, so the file's keys match the field names.
const Rules<SenderConfig> kSenderRules = {
    Text("EmailUsername", &SenderConfig::email_username),
    Text("EmailPassword", &SenderConfig::email_password),
};

// The earlier secrets keep the order of the file, which is the order they are tried in.
const Rules<CryptoConfig> kCryptoRules = {
    Text("jwt_secret", &CryptoConfig::jwt_secret),
    Text("aes_key", &CryptoConfig::aes_key),
    TextList("jwt_previous_secrets", &CryptoConfig::jwt_previous_secrets),
    Text("jwks_file", &CryptoConfig::jwks_file),
    Text("jwt_issuer", &CryptoConfig::jwt_issuer),
    Text("jwt_audience", &CryptoConfig::jwt_audience),
};

// Without heartbeat_timeout_ms in the file, the member keeps the 1000 it is initialised with.
const Rules<AdminConfig> kAdminRules = {
    Text("listen", &AdminConfig::listen),
    Integer("heartbeat_timeout_ms", &AdminConfig::heartbeat_timeout_ms),
};

const Rules<LogConfig> kLogRules = {
    Text("format", &LogConfig::format),
};

const Rules<LimitsConfig> kLimitsRules = {
    Integer("user_rate", &LimitsConfig::user_rate),
    Integer("user_burst", &LimitsConfig::user_burst),
    Integer("address_rate", &LimitsConfig::address_rate),
    Integer("address_burst", &LimitsConfig::address_burst),
};

const Rules<CorsConfig> kCorsRules = {
    TextList("allow_origins", &CorsConfig::allow_origins),
};

// In the record's declaration order, which decides among case-folded matches.
const Rules<Config> kConfigRules = {
    Boolean("debug", &Config::debug),
    Table("sender", &Config::sender, "config.SenderConfig", kSenderRules),
    Table("mysql", &Config::mysql, "config.MysqlConfig", kMysqlRules),
    Table("server", &Config::server, "config.ServerConfig", kServerRules),
    Table("crypto", &Config::crypto, "config.CryptoConfig", kCryptoRules),
    Table("admin", &Config::admin, "config.AdminConfig", kAdminRules),
    Table("log", &Config::log, "config.LogConfig", kLogRules),
    Table("limits", &Config::limits, "config.LimitsConfig", kLimitsRules),
    Table("cors", &Config::cors, "config.CorsConfig", kCorsRules),
};

}  // namespace

// Starts from a Config with its defaults, and the rules touch only the members whose keys are
// present. The caller gets either the complete record or the error, not a half-filled one.
Result<Config> Decode(const toml::table& root) {
  Config config;
  if (Status status = DecodeTable(root, kConfigRules, config, ""); !status) {
    return std::unexpected(status.error());
  }
  return config;
}

}  // namespace kvstore::config
