// Commands per second of a primary-key read through the loaded dbpg module,
// beside the same statement sent with raw libpq in the same run: one caller
// on one connection, eight callers on eight, and eight callers sharing two.
// The runs are interleaved and repeated; each figure is the median. Then a
// scanned file's two statements (its registration, its finalization with its
// one engine result) through the module with the arguments the scan database
// builds, one caller and eight: the callers' CPU per file.
//
// Needs the test cluster's QUILLON_TEST_PG* settings (scripts/bench starts one).
// QUILLON_BENCH_DBPG_MODULE names another build's module to measure instead.
//
//   scripts/bench dbpg [ROUNDS] [COMMANDS] [files]

#include "common/extension/dbpgwire.h"
#include "common/extension/yvomodule.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLibrary>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// The read both sides run, "utils.getSchemaVersion" of the audit schema.
const char* const Sql = "SELECT version FROM audit.schema_version WHERE instance_id = $1";
// The id travels as text, and this OID tells the server to read it as an int2, so the instance id
// has to fit 16 bits. Both the read and the insert of its row use it.
const Oid Int2Oid = 21;

QByteArray env(const char* name)
{
    return qgetenv(name);
}

// The values are read from the environment when an object is built. An unset variable gives an
// empty array, which main tests for the host and the port before it loads the module.
struct Settings
{
    QByteArray host = env("QUILLON_TEST_PGHOST");
    QByteArray port = env("QUILLON_TEST_PGPORT");
    QByteArray user = env("QUILLON_TEST_PGUSER");
    QByteArray password = env("QUILLON_TEST_PGPASSWORD");
    // The process id keeps runs that go on at the same time apart: pid 4711 gives
    // quillon_bench_4711. The name holds only lower-case letters, digits and underscores, so main
    // can put it into DROP DATABASE without quotes.
    QByteArray dbname = "quillon_bench_" + QByteArray::number(QCoreApplication::applicationPid());
};

using Connection = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// The database is a parameter of its own because main's last connection goes to "postgres" instead
// of the bench database. A failed connection ends the process, so callers need not test what they
// get.
Connection connect(const Settings& settings, const QByteArray& dbname)
{
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    // Values pair with keys by position, and both arrays end in a null pointer, where libpq stops
    // reading. The pointers borrow from the settings, which outlive the call.
    const char* values[] = {settings.host.constData(), settings.port.constData(), settings.user.constData(),
                            settings.password.constData(), dbname.constData(), nullptr};
    // The 0 makes libpq take dbname as a plain name and not expand it as a connection string.
    // PQfinish as the deleter closes the connection when its owner goes.
    Connection connection(PQconnectdbParams(keys, values, 0), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        std::fprintf(stderr, "cannot connect to the test cluster: %s", PQerrorMessage(connection.get()));
        std::exit(1);
    }
    return connection;
}

// Loads the module at run time and reaches it only through its four C entry points. The callers'
// threads share one object and use read() and command() at the same time, while main calls setup()
// and teardown() only between runs, when those threads have been joined.
class Module
{
public:
    Module()
    {
        const QByteArray other = qgetenv("QUILLON_BENCH_DBPG_MODULE");
        m_library.setFileName(other.isEmpty() ? QStringLiteral(QUILLON_MODULE_DIR "/libyvodbpg.so")
                                              : QString::fromLocal8Bit(other));
        if (!m_library.load())
            fail(m_library.errorString());
        // A symbol that is not found resolves to null, which the check after the four lines
        // catches. The casts themselves check nothing: the library's functions must have the
        // signatures these types declare.
        m_setup = reinterpret_cast<yvo_setup_fn>(m_library.resolve("yvo_setup"));
        m_invoke = reinterpret_cast<yvo_invoke_fn>(m_library.resolve("yvo_invoke"));
        m_free = reinterpret_cast<yvo_free_fn>(m_library.resolve("yvo_free"));
        m_teardown = reinterpret_cast<yvo_teardown_fn>(m_library.resolve("yvo_teardown"));
        if (!m_setup || !m_invoke || !m_free || !m_teardown)
            fail(QStringLiteral("an entry point is missing"));
    }

    // Sets the module up with that many connections; returns the instance id.
    int setup(const Settings& settings, int connections)
    {
        // main calls this again for other connection counts but goes on using the id of the first
        // call; the instance name is the same each time.
        QVariantMap map{{QStringLiteral("host"), QString::fromUtf8(settings.host)},
                        {QStringLiteral("port"), settings.port.toInt()},
                        {QStringLiteral("user"), QString::fromUtf8(settings.user)},
                        {QStringLiteral("password"), QString::fromUtf8(settings.password)},
                        {QStringLiteral("dbname"), QString::fromUtf8(settings.dbname)},
                        {QStringLiteral("db_connection"), connections},
                        {QStringLiteral("instance_name"), QStringLiteral("bench")}};
        QVariantMap* output = nullptr;
        m_setup(&map, &output);
        // The copy is taken before m_free gets the output, since the code, the error and the
        // instance id are read from it afterwards. No output at all becomes an empty map.
        const QVariantMap answer = output ? *output : QVariantMap();
        m_free(&output);
        if (tesk::dbpg::answerCode(answer) != tesk::dbpg::rc::Ok)
            fail(answer.value(tesk::dbpg::key::error()).toString());
        return answer.value(QStringLiteral("instance_id")).toInt();
    }

    // One command as the core sends it; false when it did not answer the version.
    bool read(const QVariantMap& message) const
    {
        QVariantMap* output = nullptr;
        const qint16 code = m_invoke(&message, &output);
        // Success needs the return code, an output and a non-empty result list; the version itself
        // is not compared. The output is tested before it is dereferenced.
        const bool ok = code == tesk::dbpg::rc::Ok && output &&
            !output->value(tesk::dbpg::key::output()).toMap().value(tesk::dbpg::key::results()).toList().isEmpty();
        if (!ok && output)
            std::fprintf(stderr, "dbpg module: %s\n", qPrintable(output->value(tesk::dbpg::key::error()).toString()));
        // Runs on success and failure alike, and last, because the error text above is read out of
        // the output.
        m_free(&output);
        return ok;
    }

    // Any command; false when it failed.
    bool command(const QString& name, QVariantList&& arguments, QVariantList* rows = nullptr) const
    {
        // Wraps the name and arguments in the same kind of message that throughModule builds once
        // per caller; here it is built anew for each command, so its cost is part of the files'
        // figures.
        const QVariantMap message{
            {tesk::dbpg::key::module(), tesk::dbpg::moduleName()},
            {tesk::dbpg::key::mid(), tesk::dbpg::CommandMid},
            {tesk::dbpg::key::input(), QVariantMap{{QStringLiteral("command"), name},
                                                   {QStringLiteral("arguments"), std::move(arguments)},
                                                   {QStringLiteral("low_priority"), false}}}};
        QVariantMap* output = nullptr;
        m_invoke(&message, &output);
        // Unlike read(), this takes the code from the answer map and not from the return value of
        // the call.
        const bool ok = output && tesk::dbpg::answerCode(*output) == tesk::dbpg::rc::Ok;
        if (!ok && output)
            std::fprintf(stderr, "dbpg module: %s\n", qPrintable(output->value(tesk::dbpg::key::error()).toString()));
        else if (rows)
            *rows = tesk::dbpg::answerResults(*output).toList();
        m_free(&output);
        return ok;
    }

    void teardown() { m_teardown(); }

private:
    // Does not return, so the constructor and setup() can go on after their checks as if the
    // condition held.
    [[noreturn]] static void fail(const QString& reason)
    {
        std::fprintf(stderr, "dbpg module: %s\n", qPrintable(reason));
        std::exit(1);
    }

    QLibrary m_library;
    yvo_setup_fn m_setup = nullptr;
    yvo_invoke_fn m_invoke = nullptr;
    yvo_free_fn m_free = nullptr;
    yvo_teardown_fn m_teardown = nullptr;
};

struct Figure
{
    // Commands of all callers together per second of wall time.
    double perSecond = 0;
    // CPU time of the calling threads per command: what the caller's side costs.
    double cpuMicros = 0;
};

// Counts only the calling thread, so both readings of an interval must be taken on the same
// thread. Time spent blocked, such as waiting for the server's answer, is not in it.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs `total` commands split over `callers` threads.
template <typename PerCaller>
Figure measure(int callers, int total, PerCaller perCaller)
{
    // The division drops the remainder: 10 commands over 8 callers are 1 each, so 8 run. The
    // figures below are therefore based on perThread * callers and not on total.
    const int perThread = total / callers;
    std::atomic<int> failed{0};
    // Sized before the threads start, so it never reallocates under them. Each thread writes only
    // its own slot and the sum is taken after the joins, which is why no lock is needed.
    std::vector<double> cpu(size_t(callers), 0.0);
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    // Starts before the first thread exists, so creating and joining the threads counts as wall
    // time, though not as the callers' CPU time.
    clock.start();
    for (int c = 0; c < callers; ++c) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, c] {
            const double start = threadCpuSeconds();
            failed += perCaller(c, perThread);
            cpu[size_t(c)] = threadCpuSeconds() - start;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // One failed command voids the run: the process ends instead of returning a figure that counts
    // work not done.
    if (failed > 0) {
        std::fprintf(stderr, "%d commands failed\n", failed.load());
        std::exit(1);
    }
    const double commands = double(perThread) * callers;
    // With 8 callers, 40000 commands in 2 s are 20000 per second; if each thread used 0.05 s of
    // CPU, 0.4 s / 40000 * 1e6 gives 10 microseconds per command.
    return {commands / seconds, std::accumulate(cpu.begin(), cpu.end(), 0.0) / commands * 1e6};
}

Figure throughModule(const Module& module, int instanceId, int callers, int total)
{
    return measure(callers, total, [&](int, int count) {
        // Each caller builds its own message, as the core's callers do: one
        // shared map would add the cost of its reference count bouncing
        // between the callers' CPUs.
        const QVariantMap message{
            {tesk::dbpg::key::module(), tesk::dbpg::moduleName()},
            {tesk::dbpg::key::mid(), tesk::dbpg::CommandMid},
            {tesk::dbpg::key::input(),
             QVariantMap{{QStringLiteral("command"), QStringLiteral("utils.getSchemaVersion")},
                         {QStringLiteral("arguments"), QVariantList{instanceId, QStringLiteral("audit")}}}}};
        // Counted locally and added to measure's atomic once per thread, so the callers do not
        // contend for it on every command.
        int failed = 0;
        for (int i = 0; i < count; ++i)
            failed += module.read(message) ? 0 : 1;
        return failed;
    });
}

// The number of connections is the number of callers: caller c uses connection c alone, because a
// PGconn must not be used by two threads at once.
Figure throughLibpq(std::vector<Connection>& connections, int instanceId, int total)
{
    const QByteArray id = QByteArray::number(instanceId);
    return measure(int(connections.size()), total, [&](int c, int count) {
        int failed = 0;
        const char* values[] = {id.constData()};
        for (int i = 0; i < count; ++i) {
            // Sends the statement's text every time, not a prepared statement. The null lengths
            // and formats mean text parameters ended by a zero byte, and the last 0 asks for a
            // text result.
            PGresult* result = PQexecParams(connections[size_t(c)].get(), Sql, 1, &Int2Oid, values, nullptr,
                                            nullptr, 0);
            // The order matters: the value is read only once there is known to be exactly one row.
            // A NULL also fails, as libpq returns it as an empty string.
            if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1 ||
                QByteArray(PQgetvalue(result, 0, 0)).isEmpty())
                ++failed;
            PQclear(result);
        }
        return failed;
    });
}

// A scanned clean file's two statements, with the arguments and texts of
// the sizes a 1 KiB file's scan gives them.
Figure files(const Module& module, int instanceId, int callers, int total, int round)
{
    // One "command" of measure is a whole file here, so perSecond means files per second and
    // cpuMicros covers both statements.
    return measure(callers, total, [&](int c, int count) {
        int failed = 0;
        const QString none = QStringLiteral("{}");
        const QString fileType = QStringLiteral(
            "{\"filetype_info\":{\"description\":\"ASCII text, with very long lines (1024), with no line "
            "terminators\",\"extension\":\"txt\",\"group\":\"T\",\"type\":\"text/plain\"}}");
        for (int i = 0; i < count; ++i) {
            // Three zero-padded hex fields of 4, 4 and 24 digits make a 32-digit id: round 3,
            // caller 2, file 10 give 0003, 0002 and 23 zeros before an a. Ids stay distinct as
            // long as each run gets a round number of its own.
            const QString dataId = QStringLiteral("%1%2%3").arg(round, 4, 16, QLatin1Char('0'))
                                       .arg(c, 4, 16, QLatin1Char('0')).arg(i, 24, 16, QLatin1Char('0'));
            const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
            QVariantList rows;
            if (!module.command(QStringLiteral("scan.insertRequest"),
                                {qint16(instanceId), QStringLiteral("rest"), QStringLiteral("quillon-bench/1.0"),
                                 dataId, now, quint16(255), QStringLiteral("127.0.0.1"), quint32(1),
                                 QStringLiteral("File process"), quint32(0), QString(32, QLatin1Char('a')),
                                 QString(40, QLatin1Char('b')), QString(64, QLatin1Char('c')),
                                 QStringLiteral("sample.txt"), quint64(1024), none, QString(), QString(), QString(), 0,
                                 quint8(0), quint16(255), qint64(now), qint64(12)},
                                &rows)) {
                // Without a request id there is nothing to finalize, so the file is given up and
                // counts as one failure.
                ++failed;
                continue;
            }
            // The first column of the first row is the new request's id. Had the list been empty,
            // value() would yield 0 instead of reading out of bounds.
            const quint64 requestId = rows.value(0).toList().value(0).toULongLong();
            const QVariantList finalize{
                qint16(instanceId), requestId, now, fileType, none, none, none, quint16(0), qint64(3), qint64(1),
                none, none, QStringLiteral("File process"), QString(), QString(), quint8(0), QStringLiteral("[]"),
                quint32(1), 0, QString(), none, quint16(0), now, qint64(12), QStringLiteral("[]"),
                QStringLiteral("{\"sigav\":{\"scan_time\":1}}")};
            const QVariantList result{requestId, QStringLiteral("sigav_1_linux"), QStringLiteral("sigav"), QString(),
                                      QStringLiteral("1.0.0"), QStringLiteral("27000"), now, quint32(1), quint16(0),
                                      QString(), QStringLiteral("local"), qint64(0)};
            // The command takes one flat list, so the order is fixed: the 26 finalization
            // arguments first, then the 12 of the engine result, which begins with the request id
            // again.
            failed += module.command(QStringLiteral("scan.finalizeRequestWithResult"), finalize + result) ? 0 : 1;
        }
        return failed;
    });
}

// The median of each field over the rounds.
Figure median(std::vector<Figure> figures)
{
    // Called once per field with a pointer to the member, so the two medians may come from
    // different rounds.
    const auto middle = [&](auto field) {
        std::vector<double> values;
        for (const Figure& figure : figures)
            values.push_back(figure.*field);
        std::sort(values.begin(), values.end());
        // Five values give the one at index 2; four give the mean of those at 1 and 2. The list
        // must not be empty, or half - 1 would wrap around.
        const size_t half = values.size() / 2;
        return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    };
    return {middle(&Figure::perSecond), middle(&Figure::cpuMicros)};
}

} // namespace
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Text that is not a number converts to 0, which the lower bound lifts to 1, so median() has
    // at least one figure.
    const int rounds = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 5;
    const int total = arguments.size() > 2 ? std::max(8, arguments.at(2).toInt()) : 40000;
    // "files": only a file's two statements.
    const bool filesOnly = arguments.size() > 3 && arguments.at(3) == QLatin1String("files");

    const Settings settings;
    if (settings.host.isEmpty() || settings.port.isEmpty()) {
        std::fprintf(stderr, "QUILLON_TEST_PG* not set: run through scripts/bench\n");
        return 1;
    }

    Module module;
    // Comes before the first libpq connection to the bench database, because nothing else here
    // would create that database.
    const int instanceId = module.setup(settings, 1);
    std::vector<Connection> one;
    one.push_back(connect(settings, settings.dbname));
    {
        // The row the read finds, as the core's upgrade check leaves it.
        const QByteArray id = QByteArray::number(instanceId);
        const char* values[] = {id.constData()};
        // A row already there is left as it is. The result is not looked at, but without a row the
        // warm-up reads below would fail and end the run.
        PQclear(PQexecParams(one.front().get(),
                             "INSERT INTO audit.schema_version (instance_id, version) VALUES ($1, 1) "
                             "ON CONFLICT (instance_id) DO NOTHING",
                             1, &Int2Oid, values, nullptr, nullptr, 0));
    }
    // Opened once and kept for all rounds, so connecting is in no figure.
    std::vector<Connection> eight;
    for (int i = 0; i < 8; ++i)
        eight.push_back(connect(settings, settings.dbname));

    // The digit is the number of callers; on2 marks the runs whose eight callers share two
    // connections.
    std::vector<Figure> module1, libpq1, module8, libpq8, module8on2;
    // Warm both sides (server caches, the module's first use) before counting.
    throughModule(module, instanceId, 1, 2000);
    throughLibpq(one, instanceId, 2000);
    for (int round = 0; round < rounds && !filesOnly; ++round) {
        // Each setup only switches the connection count for the next module run, and lies outside
        // the timed part.
        module.setup(settings, 1);
        // A single caller gets a quarter of the commands: with the default 40000 it runs 10000,
        // while eight callers run 5000 each.
        module1.push_back(throughModule(module, instanceId, 1, total / 4));
        libpq1.push_back(throughLibpq(one, instanceId, total / 4));
        module.setup(settings, 8);
        module8.push_back(throughModule(module, instanceId, 8, total));
        libpq8.push_back(throughLibpq(eight, instanceId, total));
        // This case has no libpq partner, since callers cannot share a raw connection without
        // locking; the table shows dashes for it.
        module.setup(settings, 2);
        module8on2.push_back(throughModule(module, instanceId, 8, total));
    }
    std::vector<Figure> file1, file8;
    // Eight connections serve both file runs, which is why the table labels them 1 (8) and 8 (8).
    module.setup(settings, 8);
    files(module, instanceId, 1, 500, 0);
    // Starts at 1 because the warm-up used round number 0. Round 1 then passes 2 and 3, round 2
    // passes 4 and 5, so no data id is used twice.
    for (int round = 1; round <= rounds; ++round) {
        file1.push_back(files(module, instanceId, 1, total / 8, 2 * round));
        file8.push_back(files(module, instanceId, 8, total / 2, 2 * round + 1));
    }
    // The module and the libpq connections let go of the bench database before it is dropped.
    module.teardown();
    one.clear();
    eight.clear();
    {
        // A session cannot drop the database it is connected to, hence the other database.
        const Connection admin = connect(settings, "postgres");
        // A database name cannot be a bound parameter, so it is joined into the text. FORCE ends
        // sessions that are still open there.
        const QByteArray drop = "DROP DATABASE IF EXISTS " + settings.dbname + " WITH (FORCE)";
        PQclear(PQexec(admin.get(), drop.constData()));
    }

    // With "files" these vectors are empty and have no median.
    if (!filesOnly) {
        const Figure m1 = median(module1), l1 = median(libpq1), m8 = median(module8), l8 = median(libpq8);
        const Figure m8on2 = median(module8on2);
        std::printf("primary-key read (median of %d rounds; %d commands per 1-caller run, %d per 8-caller run)\n",
                    rounds, total / 4, total);
        std::printf("%-22s %12s %12s %7s   %s\n", "callers (connections)", "dbpg cmd/s", "libpq cmd/s", "ratio",
                    "caller CPU us/cmd dbpg / libpq");
        std::printf("%-22s %12.0f %12.0f %7.2f   %.1f / %.1f\n", "1 (1)", m1.perSecond, l1.perSecond,
                    m1.perSecond / l1.perSecond, m1.cpuMicros, l1.cpuMicros);
        std::printf("%-22s %12.0f %12.0f %7.2f   %.1f / %.1f\n", "8 (8)", m8.perSecond, l8.perSecond,
                    m8.perSecond / l8.perSecond, m8.cpuMicros, l8.cpuMicros);
        std::printf("%-22s %12.0f %12s %7s   %.1f\n", "8 (2)", m8on2.perSecond, "-", "-", m8on2.cpuMicros);
        // How far the module scales: 60000 against 10000 commands per second prints 6.00, and 8.00
        // would be perfect scaling.
        std::printf("dbpg, 8 callers on 8 connections / 1 caller: %.2f\n", m8.perSecond / m1.perSecond);
    }
    const Figure f1 = median(file1), f8 = median(file8);
    std::printf("a file's two statements, insert and finalize with its result (%d files per 1-caller run)\n",
                total / 8);
    std::printf("%-22s %12s   %s\n", "callers (connections)", "files/s", "caller CPU us/file");
    std::printf("%-22s %12.0f   %.1f\n", "1 (8)", f1.perSecond, f1.cpuMicros);
    std::printf("%-22s %12.0f   %.1f\n", "8 (8)", f8.perSecond, f8.cpuMicros);
    return 0;
}
