// The record store on PostgreSQL (pg_server.h): its schema made once and
// kept, records whole and once, history's filters, stations, a role per line,
// and many stations committing at once. Skipped without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.h"
#include "store/store.h"

namespace {

StoreUrl pg_url(const std::string& conninfo) {
    StoreUrl url;
    url.kind = StoreUrl::Kind::kPostgres;
    url.conninfo = conninfo;
    url.named = true;
    return url;
}

std::unique_ptr<RecordStore> open_store(const std::string& conninfo,
                                        RecordStore::Mode mode = RecordStore::Mode::kReadWrite) {
    std::string error;
    auto store = RecordStore::open(pg_url(conninfo), mode, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// The tables, columns and indexes of the database, for comparing two states.
std::string schema_of(const std::string& conninfo) {
    auto sql = connect(conninfo);
    if (!sql) {
        return "";
    }
    std::vector<SqlRow> rows;
    EXPECT_TRUE(
        sql->exec("SELECT table_name || '.' || column_name || ' ' || data_type FROM "
                  "information_schema.columns WHERE table_schema = 'public' UNION ALL "
                  "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1",
                  {}, &rows))
        << sql->error();
    std::string out = "version " + scalar(*sql, "SELECT max(version) FROM hexflash_schema") + "\n";
    for (const SqlRow& row : rows) {
        out += row[0].value_or("") + "\n";
    }
    return out;
}

StoreRecord sample(const std::string& run_id, const std::string& time) {
    StoreRecord r;
    r.run_id = run_id;
    r.time = time;
    r.host = "jig-1";
    r.version = "1.0.0";
    r.location = 0x0012;
    r.serial = "FT7XQ2B";
    r.chip = "W25Q16JV";
    r.jedec_id = "ef4015";
    r.unique_id = "d267a8c1b3450a2e";
    r.image = "/images/oxa-2.4.hex";
    r.sha256 = std::string(64, 'a');
    r.erase = "auto";
    r.result = "passed";
    r.seconds = 7.125;
    r.retries = "{\"count\": 0, \"first\": []}";
    r.is_protected = false;
    return r;
}

std::vector<std::string> run_ids(RecordStore& store, const HistoryQuery& query = {}) {
    std::vector<StoreRecord> found;
    std::string error;
    EXPECT_TRUE(store.history(query, found, error)) << error;
    std::vector<std::string> ids;
    for (const StoreRecord& r : found) {
        ids.push_back(r.run_id);
    }
    return ids;
}

TEST(PostgresStore, InitTwiceLeavesTheSameStoreAndItsRecords) {
    REQUIRE_SERVER();
    const std::string url = fresh_database("store_init");
    int version = 0;
    std::string error;
    ASSERT_TRUE(RecordStore::init(pg_url(url), version, error)) << error;
    EXPECT_EQ(version, store_schema_version());
    const std::string first = schema_of(url);
    EXPECT_NE(first.find("runs.run_id text"), std::string::npos) << first;
    EXPECT_NE(first.find("stations.percent integer"), std::string::npos) << first;
    std::string put_error;
    ASSERT_TRUE(open_store(url)->put(sample("kept", "2026-12-11T08:00:00Z"), put_error))
        << put_error;
    ASSERT_TRUE(RecordStore::init(pg_url(url), version, error)) << error;
    EXPECT_EQ(schema_of(url), first);
    EXPECT_EQ(run_ids(*open_store(url, RecordStore::Mode::kReadOnly)),
              std::vector<std::string>{"kept"});
}

TEST(PostgresStore, ANewerSchemaIsRefusedAndLeftAsItIs) {
    REQUIRE_SERVER();
    const std::string url = fresh_database("store_newer");
    open_store(url);
    const int newer = store_schema_version() + 1;
    ASSERT_TRUE(
        connect(url)->exec("UPDATE hexflash_schema SET version = $1", {std::int64_t{newer}}));
    const std::string before = schema_of(url);
    for (RecordStore::Mode mode : {RecordStore::Mode::kReadWrite, RecordStore::Mode::kReadOnly}) {
        std::string error;
        EXPECT_EQ(RecordStore::open(pg_url(url), mode, error), nullptr);
        EXPECT_NE(error.find("newer than this hexflash's"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    int version = 0;
    std::string error;
    EXPECT_FALSE(RecordStore::init(pg_url(url), version, error));
    EXPECT_EQ(schema_of(url), before);
}

// Several watches meeting an empty database at once: one makes the schema,
// the others wait for it and find it made.
TEST(PostgresStore, OpenedAtOnceOnAnEmptyDatabaseTheSchemaIsMadeOnce) {
    REQUIRE_SERVER();
    const std::string url = fresh_database("store_race");
    constexpr int kOpeners = 8;
    std::vector<std::string> errors(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back([&, i] {
            std::string error;
            if (RecordStore::open(pg_url(url), RecordStore::Mode::kReadWrite, error) == nullptr) {
                errors[static_cast<std::size_t>(i)] = error.empty() ? "refused" : error;
            }
        });
    }
    for (std::thread& opener : openers) {
        opener.join();
    }
    EXPECT_EQ(errors, std::vector<std::string>(kOpeners));
    auto sql = connect(url);
    ASSERT_TRUE(sql);
    EXPECT_EQ(scalar(*sql, "SELECT count(*) || ' ' || max(version) FROM hexflash_schema"),
              "1 " + std::to_string(store_schema_version()));
}

TEST(PostgresStore, ARecordReadsBackAsItWasPutNullsAndAll) {
    REQUIRE_SERVER();
    auto store = open_store(fresh_database("store_records"));
    ASSERT_TRUE(store);
    StoreRecord full = sample("full", "2026-12-11T08:00:00Z");
    full.fields = "{\"serial\": \"OXA2-000001\"}";
    full.field_states = "{\"serial\": \"issued\"}";
    full.is_protected = true;
    full.location = 0xFFFFFFFF;
    StoreRecord bare = sample("bare", "2026-12-11T08:00:01Z");
    bare.chip = bare.jedec_id = bare.unique_id = bare.image = bare.sha256 = bare.erase =
        std::nullopt;
    bare.is_protected = std::nullopt;
    bare.result = "failed";
    bare.exit_status = 2;
    bare.phase = "open";
    bare.message = "cannot open the device (in use?) — «ü» 'quoted' \"twice\" $1 \\";
    bare.seconds = 0.001;
    std::string error;
    ASSERT_TRUE(store->put(full, error)) << error;
    ASSERT_TRUE(store->put(bare, error)) << error;
    // Sent again (a replayed spool), even changed: stored once, as first sent.
    StoreRecord again = full;
    again.result = "failed";
    ASSERT_TRUE(store->put(again, error)) << error;
    std::vector<StoreRecord> all;
    ASSERT_TRUE(store->history({}, all, error)) << error;
    ASSERT_EQ(all.size(), 2u);
    const StoreRecord* expected[] = {&bare, &full};
    for (std::size_t i = 0; i < 2; ++i) {
        const StoreRecord& a = all[i];
        const StoreRecord& b = *expected[i];
        EXPECT_EQ(a.run_id, b.run_id);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.location, b.location);
        EXPECT_EQ(a.chip, b.chip);
        EXPECT_EQ(a.unique_id, b.unique_id);
        EXPECT_EQ(a.image, b.image);
        EXPECT_EQ(a.sha256, b.sha256);
        EXPECT_EQ(a.erase, b.erase);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.exit_status, b.exit_status);
        EXPECT_EQ(a.phase, b.phase);
        EXPECT_EQ(a.message, b.message);
        EXPECT_DOUBLE_EQ(a.seconds, b.seconds);
        EXPECT_EQ(a.retries, b.retries);
        EXPECT_EQ(a.is_protected, b.is_protected);
        EXPECT_EQ(a.fields, b.fields);
        EXPECT_EQ(a.field_states, b.field_states);
    }
}

TEST(PostgresStore, HistorysFiltersAsOnSqlite) {
    REQUIRE_SERVER();
    auto store = open_store(fresh_database("store_history"));
    ASSERT_TRUE(store);
    struct Row {
        const char* id;
        const char* time;
        const char* host;
        const char* result;
        const char* field;
    };
    const Row rows[] = {
        {"a1", "2026-12-10T23:59:59Z", "jig-1", "passed", "OXA2-1"},
        {"b1", "2026-12-11T09:00:00Z", "jig-2", "passed", "OXA2-2"},
        {"b2", "2026-12-11T09:00:00Z", "jig-2", "interrupted", nullptr},
        {"a2", "2026-12-11T10:00:00Z", "jig-1", "failed", nullptr},
    };
    for (const Row& row : rows) {
        StoreRecord r = sample(row.id, row.time);
        r.host = row.host;
        r.result = row.result;
        r.fields = row.field != nullptr ? std::string("{\"serial\": \"") + row.field + "\"}" : "{}";
        std::string error;
        ASSERT_TRUE(store->put(r, error)) << error;
    }
    struct Case {
        std::function<void(HistoryQuery&)> set;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {[](HistoryQuery&) {}, {"a2", "b2", "b1", "a1"}},  // same second: the later put first
        {[](HistoryQuery& q) { q.host = "jig-2"; }, {"b2", "b1"}},
        {[](HistoryQuery& q) { q.since = "2026-12-11T00:00:00Z"; }, {"a2", "b2", "b1"}},
        {[](HistoryQuery& q) { q.until = "2026-12-11T09:00:00Z"; }, {"a1"}},
        {[](HistoryQuery& q) { q.result = "interrupted"; }, {"b2"}},
        {[](HistoryQuery& q) {
             q.field = {{"serial", "OXA2-2"}};
         },
         {"b1"}},
        {[](HistoryQuery& q) {
             q.field = {{"mac", "OXA2-2"}};
         },
         {}},
        {[](HistoryQuery& q) { q.limit = 1; }, {"a2"}},
        {[](HistoryQuery& q) { q.host = "jig-1' OR '1'='1"; }, {}},
    };
    for (const Case& c : cases) {
        HistoryQuery query;
        c.set(query);
        EXPECT_EQ(run_ids(*store, query), c.ids);
    }
}

TEST(PostgresStore, AStationHasOneRowKeptCurrent) {
    REQUIRE_SERVER();
    auto store = open_store(fresh_database("store_stations"));
    ASSERT_TRUE(store);
    const StoreStation updates[] = {
        {"jig-1", 0x12, "burning", "erase", 10, "2026-12-11T08:00:01Z"},
        {"jig-2", 0x12, "failed", "", 0, "2026-12-11T08:00:02Z"},
        {"jig-1", 0x12, "passed", "", 100, "2026-12-11T08:00:03Z"},
    };
    std::string error;
    for (const StoreStation& s : updates) {
        ASSERT_TRUE(store->put_station(s, error)) << error;
    }
    std::vector<StoreStation> rows;
    ASSERT_TRUE(store->stations(rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, "passed");
    EXPECT_EQ(rows[0].percent, 100);
    EXPECT_EQ(rows[0].updated, "2026-12-11T08:00:03Z");
    EXPECT_EQ(rows[1].host, "jig-2");
}

// doc/production.md's roles: the store's owner runs db init, a line's role
// records and reads but changes no run and no schema.
TEST(PostgresStore, ALineRoleRecordsButChangesNoRun) {
    REQUIRE_SERVER();
    const std::string url = fresh_database("store_roles");
    auto admin = connect(url);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->exec(
        "DROP ROLE IF EXISTS line_a; DROP ROLE IF EXISTS hexflash_line; "
        "CREATE ROLE hexflash_line NOLOGIN; CREATE ROLE line_a LOGIN PASSWORD 'line-a-pw' "
        "IN ROLE hexflash_line"))
        << admin->error();
    int version = 0;
    std::string error;
    ASSERT_TRUE(RecordStore::init(pg_url(url), version, error)) << error;
    ASSERT_TRUE(
        admin->exec("GRANT SELECT ON hexflash_schema TO hexflash_line; "
                    "GRANT SELECT, INSERT ON runs TO hexflash_line; "
                    "GRANT SELECT, INSERT, UPDATE ON stations TO hexflash_line"))
        << admin->error();
    const std::string line = "postgresql://line_a:line-a-pw@localhost:" + env("PGPORT") + "/" +
                             url.substr(url.rfind('/') + 1);
    auto store = open_store(line);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put(sample("by-line", "2026-12-11T08:00:00Z"), error)) << error;
    ASSERT_TRUE(
        store->put_station({"jig-1", 0x12, "passed", "", 100, "2026-12-11T08:00:00Z"}, error))
        << error;
    EXPECT_EQ(run_ids(*store), std::vector<std::string>{"by-line"});
    SqlConnection& sql = store->sql();
    EXPECT_FALSE(sql.exec("UPDATE runs SET result = 'passed'"));
    EXPECT_FALSE(sql.exec("DELETE FROM runs"));
    EXPECT_FALSE(sql.exec("DROP TABLE runs"));
    EXPECT_FALSE(sql.exec("UPDATE hexflash_schema SET version = 99"));
    EXPECT_EQ(scalar(*admin, "SELECT count(*) FROM runs"), "1");
}

// Many stations, each with its own store, committing at once; each record
// sent twice. Every record stored once.
TEST(PostgresStore, ThirtyTwoStationsCommittingAtOnceLoseNoneDoubleNone) {
    REQUIRE_SERVER();
    const std::string url = fresh_database("store_stations32");
    open_store(url);
    constexpr int kStations = 32;
    constexpr int kRuns = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> stations;
    for (int station = 0; station < kStations; ++station) {
        stations.emplace_back([&, station] {
            std::string error;
            auto store = RecordStore::open(pg_url(url), RecordStore::Mode::kReadWrite, error);
            if (!store) {
                failures += 2 * kRuns;
                return;
            }
            for (int run = 0; run < 2 * kRuns; ++run) {
                StoreRecord r = sample(std::to_string(station) + "-" + std::to_string(run % kRuns),
                                       store_time_now());
                r.location = static_cast<std::uint32_t>(station);
                failures += store->put(r, error) ? 0 : 1;
            }
        });
    }
    for (std::thread& station : stations) {
        station.join();
    }
    EXPECT_EQ(failures.load(), 0);
    auto sql = connect(url);
    ASSERT_TRUE(sql);
    EXPECT_EQ(scalar(*sql,
                     "SELECT count(*) || ' ' || count(DISTINCT run_id) || ' ' || "
                     "count(DISTINCT location) FROM runs"),
              std::to_string(kStations * kRuns) + " " + std::to_string(kStations * kRuns) + " " +
                  std::to_string(kStations));
}

}  // namespace
