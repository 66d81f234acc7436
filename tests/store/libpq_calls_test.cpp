// The back end's own libpq prototypes against Debian's header, and what it
// makes of libpq's messages; no server needed.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "store/connect.h"
#include "store/libpq_calls.h"
#include "store/postgres.h"

namespace {

// A C enum as the int it travels as.
template <class T>
using Plain = std::conditional_t<std::is_enum_v<T>, int, T>;

template <class Function>
struct PlainFunction;
template <class R, class... Args>
struct PlainFunction<R (*)(Args...)> {
    using type = Plain<R> (*)(Plain<Args>...);
};

template <class Real, class Own>
constexpr bool same_call = std::is_same_v<typename PlainFunction<Real>::type, Own>;

static_assert(same_call<decltype(&PQconnectdbParams), libpq::ConnectdbParams>);
static_assert(same_call<decltype(&PQstatus), libpq::Status>);
static_assert(same_call<decltype(&PQerrorMessage), libpq::ErrorMessage>);
static_assert(same_call<decltype(&PQfinish), libpq::Finish>);
static_assert(same_call<decltype(&PQsetNoticeProcessor), libpq::SetNoticeProcessor>);
static_assert(std::is_same_v<PQnoticeProcessor, libpq::NoticeProcessor>);
static_assert(same_call<decltype(&PQexec), libpq::Exec>);
static_assert(same_call<decltype(&PQexecParams), libpq::ExecParams>);
static_assert(same_call<decltype(&PQresultStatus), libpq::ResultStatus>);
static_assert(same_call<decltype(&PQresultErrorField), libpq::ResultErrorField>);
static_assert(same_call<decltype(&PQcmdStatus), libpq::CmdStatus>);
static_assert(same_call<decltype(&PQntuples), libpq::Ntuples>);
static_assert(same_call<decltype(&PQnfields), libpq::Nfields>);
static_assert(same_call<decltype(&PQgetvalue), libpq::GetValue>);
static_assert(same_call<decltype(&PQgetisnull), libpq::GetIsNull>);
static_assert(same_call<decltype(&PQclear), libpq::Clear>);
static_assert(std::is_same_v<Oid, libpq::Oid>);
// The enums really travel as int.
static_assert(sizeof(ConnStatusType) == sizeof(int) && sizeof(ExecStatusType) == sizeof(int));
static_assert(libpq::kConnectionOk == CONNECTION_OK);
static_assert(libpq::kEmptyQuery == PGRES_EMPTY_QUERY);
static_assert(libpq::kCommandOk == PGRES_COMMAND_OK);
static_assert(libpq::kTuplesOk == PGRES_TUPLES_OK);
static_assert(libpq::kDiagMessagePrimary == PG_DIAG_MESSAGE_PRIMARY);

TEST(LibpqText, MessagesBecomeOneLine) {
    struct Case {
        const char* given;
        const char* line;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"connection to server at \"localhost\" (::1), port 5432 failed: FATAL:  password "
         "authentication failed for user \"line\"\n",
         "connection to server at \"localhost\" (::1), port 5432 failed: FATAL: password "
         "authentication failed for user \"line\""},
        {"server closed the connection unexpectedly\n\tThis probably means the server "
         "terminated abnormally\n\tbefore or while processing the request.\n",
         "server closed the connection unexpectedly This probably means the server terminated "
         "abnormally before or while processing the request."},
        {"\r\n  a \t\n b  \n", "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pg_one_line(c.given), c.line) << c.given;
    }
}

TEST(LibpqText, PasswordsNeverShow) {
    struct Case {
        const char* conninfo;
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://line:s3cret@db.example/hexflash", "invalid token: \"s3cret\"",
         "invalid token: \"***\""},
        // libpq quotes a password percent-decoded, or as written when it
        // cannot decode it.
        {"postgresql://line:p%40ss@db/x", "bad p@ss and p%40ss", "bad *** and ***"},
        {"postgresql://line:p%zz@db/x", "invalid percent-encoded token: \"p%zz\"",
         "invalid percent-encoded token: \"***\""},
        {"postgresql://db/x?user=line&password=hunter2&sslmode=require", "hunter2 hunter2",
         "*** ***"},
        {"host=db password = 'two words' user=line", "saw two words", "saw ***"},
        {"host=db password=abc user=line", "abcabc", "******"},
        // No password: nothing to hide, and a user name is not one.
        {"postgresql://line@db/x", "role \"line\" does not exist", "role \"line\" does not exist"},
        {"postgresql://db:5432/x", "port 5432 refused", "port 5432 refused"},
        {"postgresql://", "no server", "no server"},
        // A '/' before the '@' ends the authority: that '@' is not a user's.
        {"postgresql://db/x@y:z", "x@y:z", "x@y:z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pg_hide_password(c.message, c.conninfo), c.shown) << c.conninfo;
    }
}

TEST(LibpqLibrary, TheMissingFileIsNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing loaded yet
    EXPECT_EXIT(
        {
            setenv("HEXFLASH_LIBPQ_LIBRARY", "/no/such/libpq.so.5", 1);
            std::string error;
            bool refused = postgres_connect("postgresql://", false, error) == nullptr;
            std::fputs(error.c_str(), stderr);
            std::exit(refused ? 3 : 0);
        },
        testing::ExitedWithCode(3),
        "cannot load the PostgreSQL client library: /no/such/libpq.so.5 .*; install ");
}

}  // namespace
