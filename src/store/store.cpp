#include "store/store.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "store/connect.h"
#include "store/schema.h"

namespace {

// The runs' columns in the order StoreRecord has them: what put writes and
// history reads.
const char* const kColumns =
    "run_id, time, host, version, location, serial, chip, jedec_id, unique_id, image, sha256, "
    "erase, result, exit_status, phase, message, seconds, retries, protected, fields, "
    "field_states";
constexpr int kColumnCount = 21;

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool parse_url(const std::string& text, StoreUrl& url, std::string& error) {
    url = StoreUrl{};
    url.named = true;
    if (text == "none") {
        return true;
    }
    if (starts_with(text, "sqlite:")) {
        url.kind = StoreUrl::Kind::kSqlite;
        url.path = text.substr(7);
        if (url.path.empty()) {
            error = "store URL sqlite: names no file (sqlite:PATH)";
            return false;
        }
        return true;
    }
    if (starts_with(text, "postgresql://") || starts_with(text, "postgres://")) {
        url.kind = StoreUrl::Kind::kPostgres;
        url.conninfo = text;
        return true;
    }
    error = "unknown store URL " + text + " (sqlite:PATH, postgresql://... or none)";
    return false;
}

SqlParam text_or_null(const std::optional<std::string>& value) {
    return value ? SqlParam(*value) : SqlParam(nullptr);
}

std::optional<std::string> cell(const SqlRow& row, int at) {
    return row[static_cast<std::size_t>(at)];
}

std::string cell_text(const SqlRow& row, int at) {
    return cell(row, at).value_or("");
}

long long cell_int(const SqlRow& row, int at) {
    std::optional<std::string> value = cell(row, at);
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

StoreRecord record_from_row(const SqlRow& row) {
    StoreRecord r;
    r.run_id = cell_text(row, 0);
    r.time = cell_text(row, 1);
    r.host = cell_text(row, 2);
    r.version = cell_text(row, 3);
    r.location = static_cast<std::uint32_t>(cell_int(row, 4));
    r.serial = cell_text(row, 5);
    r.chip = cell(row, 6);
    r.jedec_id = cell(row, 7);
    r.unique_id = cell(row, 8);
    r.image = cell(row, 9);
    r.sha256 = cell(row, 10);
    r.erase = cell(row, 11);
    r.result = cell_text(row, 12);
    r.exit_status = static_cast<int>(cell_int(row, 13));
    r.phase = cell(row, 14);
    r.message = cell(row, 15);
    r.seconds = std::strtod(cell_text(row, 16).c_str(), nullptr);
    r.retries = cell_text(row, 17);
    if (cell(row, 18)) {
        r.is_protected = cell_int(row, 18) != 0;
    }
    r.fields = cell_text(row, 19);
    r.field_states = cell_text(row, 20);
    return r;
}

std::vector<SqlParam> record_params(const StoreRecord& r) {
    return {r.run_id,
            r.time,
            r.host,
            r.version,
            static_cast<std::int64_t>(r.location),
            r.serial,
            text_or_null(r.chip),
            text_or_null(r.jedec_id),
            text_or_null(r.unique_id),
            text_or_null(r.image),
            text_or_null(r.sha256),
            text_or_null(r.erase),
            r.result,
            static_cast<std::int64_t>(r.exit_status),
            text_or_null(r.phase),
            text_or_null(r.message),
            r.seconds,
            r.retries,
            r.is_protected ? SqlParam(static_cast<std::int64_t>(*r.is_protected ? 1 : 0))
                           : SqlParam(nullptr),
            r.fields,
            r.field_states};
}

// "$n" (appended, not "$" + text: g++ 12 sees a false overlap in that).
std::string parameter(std::size_t n) {
    std::string out = "$";
    out += std::to_string(n);
    return out;
}

// "$1, $2, ... $n".
std::string placeholders(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        out += (i == 1 ? "" : ", ") + parameter(static_cast<std::size_t>(i));
    }
    return out;
}

// The one filter the two databases write differently: a field of the
// record's JSON object.
std::string field_expression(SqlDialect dialect, const std::string& name_param) {
    if (dialect == SqlDialect::kSqlite) {
        return "json_extract(fields, '$.\"' || " + name_param + " || '\"')";
    }
    return "(fields::jsonb ->> CAST(" + name_param + " AS TEXT))";
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

unsigned days_in_month(long long y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads `count` digits at text[at] into `value`.
bool digits(const std::string& text, std::size_t& at, int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return true;
}

bool literal(const std::string& text, std::size_t& at, char ch) {
    if (at < text.size() && text[at] == ch) {
        ++at;
        return true;
    }
    return false;
}

// "+02:00", "-0500", "Z" or nothing: the offset east of UTC in seconds.
bool zone(const std::string& text, std::size_t& at, long long& offset) {
    offset = 0;
    if (at == text.size() || literal(text, at, 'Z')) {
        return at == text.size();
    }
    const char sign = text[at];
    unsigned hours = 0;
    unsigned minutes = 0;
    if ((sign != '+' && sign != '-') || !digits(text, ++at, 2, hours)) {
        return false;
    }
    literal(text, at, ':');
    if (!digits(text, at, 2, minutes) || at != text.size() || hours > 23 || minutes > 59) {
        return false;
    }
    offset = (sign == '-' ? -1 : 1) * static_cast<long long>(hours * 3600 + minutes * 60);
    return true;
}

}  // namespace

// --- where the store is ---------------------------------------------------------------

std::string store_state_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG's rule: a relative path there is ignored.
    if (state != nullptr && std::filesystem::path(state).is_absolute()) {
        return (std::filesystem::path(state) / "hexflash").string();
    }
#if defined(_WIN32)
    const char* local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && *local != '\0') {
        return (std::filesystem::path(local) / "hexflash").string();
    }
#endif
    const char* home = std::getenv("HOME");
    std::filesystem::path base = home != nullptr && *home != '\0' ? home : ".";
    return (base / ".local" / "state" / "hexflash").string();
}

bool store_url(const std::string& given, StoreUrl& url, std::string& error) {
    if (!given.empty()) {
        return parse_url(given, url, error);
    }
    const char* from_environment = std::getenv("HEXFLASH_DB");
    if (from_environment != nullptr && *from_environment != '\0') {
        if (!parse_url(from_environment, url, error)) {
            error = "HEXFLASH_DB: " + error;
            return false;
        }
        return true;
    }
    url = StoreUrl{};
    url.kind = StoreUrl::Kind::kSqlite;
    url.path = (std::filesystem::path(store_state_dir()) / "line.db").string();
    return true;
}

std::string store_url_text(const StoreUrl& url) {
    switch (url.kind) {
        case StoreUrl::Kind::kNone:
            return "none";
        case StoreUrl::Kind::kSqlite:
            return "sqlite:" + url.path;
        case StoreUrl::Kind::kPostgres:
            break;
    }
    // postgresql://user:secret@host/db?password=secret: neither secret shown.
    std::string text = url.conninfo;
    const std::size_t scheme = text.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = text.find_first_of("/?", authority);
    const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = text.find(':', authority);
        if (colon != std::string::npos && colon < at) {
            text.erase(colon, at - colon);
        }
    }
    const std::size_t query = text.find('?');
    return query == std::string::npos ? text : text.substr(0, query);
}

// --- the rows -----------------------------------------------------------------------

const char* store_result(int exit_status) {
    if (exit_status == 0) {
        return "passed";
    }
    return exit_status == 129 || exit_status == 130 || exit_status == 143 ? "interrupted"
                                                                          : "failed";
}

std::string store_uuid() {
    thread_local std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uint64_t high = random();
    std::uint64_t low = random();
    high = (high & ~0xF000ull) | 0x4000ull;            // version 4
    low = (low & ~(0xC0ull << 56)) | (0x80ull << 56);  // variant 10
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

std::string store_time_of(long long seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &when);
#else
    gmtime_r(&when, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string store_time_now() {
    return store_time_of(static_cast<long long>(std::time(nullptr)));
}

bool store_time(const std::string& given, std::string& iso) {
    std::size_t at = 0;
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (!digits(given, at, 4, year) || !literal(given, at, '-') || !digits(given, at, 2, month) ||
        !literal(given, at, '-') || !digits(given, at, 2, day) || month < 1 || month > 12 ||
        day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    long long offset = 0;
    if (at < given.size()) {
        if (!(literal(given, at, 'T') || literal(given, at, ' ')) || !digits(given, at, 2, hour) ||
            !literal(given, at, ':') || !digits(given, at, 2, minute) || hour > 23 || minute > 59) {
            return false;
        }
        if (literal(given, at, ':') && (!digits(given, at, 2, second) || second > 59)) {
            return false;
        }
        if (!zone(given, at, offset)) {
            return false;
        }
    }
    const long long seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    iso = store_time_of(seconds);
    return true;
}

// --- the store ----------------------------------------------------------------------

std::unique_ptr<SqlConnection> sql_connect(const StoreUrl& url, bool read_only,
                                           std::string& error) {
    switch (url.kind) {
        case StoreUrl::Kind::kSqlite:
            return sqlite_connect(url.path, read_only, error);
        case StoreUrl::Kind::kPostgres:
            return postgres_connect(url.conninfo, read_only, error);
        case StoreUrl::Kind::kNone:
            break;
    }
    error = "no store (none)";
    return nullptr;
}

RecordStore::RecordStore(StoreUrl url, std::unique_ptr<SqlConnection> sql)
    : url_(std::move(url)), sql_(std::move(sql)) {}

namespace {

// A SQLite file's folder: made for the default store, required for a named one.
bool sqlite_place(const StoreUrl& url, RecordStore::Mode mode, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file(url.path);
    if (mode == RecordStore::Mode::kReadOnly) {
        if (!fs::exists(file, ec)) {
            error = "no store at " + url.path;
            return false;
        }
        return true;
    }
    fs::path folder = file.parent_path();
    if (folder.empty() || fs::is_directory(folder, ec)) {
        return true;
    }
    if (url.named) {
        error = "no folder " + folder.string() + " for the store " + store_url_text(url);
        return false;
    }
    if (!fs::create_directories(folder, ec) && !fs::is_directory(folder)) {
        error = "cannot make " + folder.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<RecordStore> RecordStore::open(const StoreUrl& url, Mode mode, std::string& error) {
    if (url.kind == StoreUrl::Kind::kSqlite && !sqlite_place(url, mode, error)) {
        return nullptr;
    }
    std::unique_ptr<SqlConnection> sql = sql_connect(url, mode == Mode::kReadOnly, error);
    if (sql == nullptr) {
        return nullptr;
    }
    int version = 0;
    const std::string where = store_url_text(url);
    if (mode == Mode::kReadWrite) {
        if (!schema_upgrade(*sql, version, error)) {
            error = where + ": " + error;
            return nullptr;
        }
    } else {
        if (!schema_read_version(*sql, version, error)) {
            error = where + ": " + error;
            return nullptr;
        }
        if (version != store_schema_version()) {
            error = where + ": " +
                    (version > store_schema_version()
                         ? schema_too_new(version)
                         : "the store's schema is version " + std::to_string(version) +
                               ", older than this hexflash's " +
                               std::to_string(store_schema_version()) +
                               " (hexflash db init upgrades it)");
            return nullptr;
        }
    }
    return std::make_unique<RecordStore>(url, std::move(sql));
}

bool RecordStore::init(const StoreUrl& url, int& version, std::string& error) {
    std::unique_ptr<RecordStore> store = open(url, Mode::kReadWrite, error);
    if (store == nullptr) {
        return false;
    }
    if (!schema_read_version(store->sql(), version, error)) {
        error = store_url_text(url) + ": " + error;
        return false;
    }
    return true;
}

bool RecordStore::put(const StoreRecord& record, std::string& error) {
    // A record sent again (a replayed spool) finds its run ID there and is left.
    const std::string sql = std::string("INSERT INTO runs (") + kColumns + ") VALUES (" +
                            placeholders(kColumnCount) + ") ON CONFLICT (run_id) DO NOTHING";
    if (!sql_->exec(sql, record_params(record))) {
        error = sql_->error();
        return false;
    }
    return true;
}

bool RecordStore::put_station(const StoreStation& s, std::string& error) {
    const std::string sql =
        "INSERT INTO stations (host, location, state, phase, percent, updated) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (host, location) DO UPDATE SET "
        "state = excluded.state, phase = excluded.phase, percent = excluded.percent, "
        "updated = excluded.updated";
    if (!sql_->exec(sql, {s.host, static_cast<std::int64_t>(s.location), s.state, s.phase,
                          static_cast<std::int64_t>(s.percent), s.updated})) {
        error = sql_->error();
        return false;
    }
    return true;
}

bool RecordStore::history(const HistoryQuery& query, std::vector<StoreRecord>& out,
                          std::string& error) {
    std::string where;
    std::vector<SqlParam> params;
    auto param = [&](std::string value) {
        params.emplace_back(std::move(value));
        return parameter(params.size());
    };
    auto filter = [&](const std::optional<std::string>& value, const char* test) {
        if (value) {
            where += (where.empty() ? " WHERE " : " AND ") + std::string(test) + param(*value);
        }
    };
    filter(query.unique_id, "unique_id = ");
    filter(query.serial, "serial = ");
    filter(query.host, "host = ");
    filter(query.result, "result = ");
    filter(query.since, "time >= ");
    filter(query.until, "time < ");
    if (query.field) {
        const std::string name = param(query.field->first);
        where += (where.empty() ? " WHERE " : " AND ") + field_expression(sql_->dialect(), name) +
                 " = " + param(query.field->second);
    }
    std::string sql =
        std::string("SELECT ") + kColumns + " FROM runs" + where + " ORDER BY time DESC, seq DESC";
    if (query.limit != 0) {
        params.emplace_back(static_cast<std::int64_t>(query.limit));
        sql += " LIMIT " + parameter(params.size());
    }
    std::vector<SqlRow> rows;
    if (!sql_->exec(sql, params, &rows)) {
        error = sql_->error();
        return false;
    }
    for (const SqlRow& row : rows) {
        if (row.size() == kColumnCount) {
            out.push_back(record_from_row(row));
        }
    }
    return true;
}

bool RecordStore::stations(std::vector<StoreStation>& out, std::string& error) {
    std::vector<SqlRow> rows;
    if (!sql_->exec("SELECT host, location, state, phase, percent, updated FROM stations "
                    "ORDER BY host, location",
                    {}, &rows)) {
        error = sql_->error();
        return false;
    }
    for (const SqlRow& row : rows) {
        if (row.size() != 6) {
            continue;
        }
        StoreStation s;
        s.host = cell_text(row, 0);
        s.location = static_cast<std::uint32_t>(cell_int(row, 1));
        s.state = cell_text(row, 2);
        s.phase = cell_text(row, 3);
        s.percent = static_cast<int>(cell_int(row, 4));
        s.updated = cell_text(row, 5);
        out.push_back(s);
    }
    return true;
}
