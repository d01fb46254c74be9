#include "rest/backend/restbackend.h"

#include "rest/backend/nginxprocess.h"

#include "common/foundation/config/restconfiguration.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/util/accountgroups.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/network/networkmanager.h"
#include "communication/framelimit.h"
#include "rest/cert.h"
#include "rest/certmanager.h"
#include "rest/logcategory.h"
#include "rest/server/restserver.h"
#include "rest/welcomewizardvalidator.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QSslCertificate>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Resources of a static library are only linked in when referenced.
static void initRestBackendResources()
{
    Q_INIT_RESOURCE(restbackend);
}

namespace tesk::rest {

namespace {

const QString PACKAGE_PLACEHOLDER = QStringLiteral("%PACKAGE%");
const QString REST_CONFIG_FILE = QStringLiteral("nginx.conf");
const QString REST_PROXY_TEMP_PATH = QStringLiteral("proxy_temp");
const QString SSL_CERT_FILE = QStringLiteral("https_cert.pem");
const QString SSL_KEY_FILE = QStringLiteral("https_key.pem");
const QString NGINX_SERVER_ROOT_PATH = QStringLiteral("var/lib/%PACKAGE%/html");
const QString REST_LOG = QStringLiteral("syslog:server=unix:/dev/log");
const QString REST_LOCK = QStringLiteral("var/run/lock/%PACKAGE%/nginx.lock");
const QString CLIENT_BODY_TEMP_PATH = QStringLiteral("var/tmp/%PACKAGE%/client-body");
// Under the runtime folder: the body relay's socket, in a folder of nginx's
// workers alone.
const QString BODY_RELAY_FOLDER = QStringLiteral("body-relay");
const QString BODY_RELAY_SOCKET = QStringLiteral("relay.sock");
const QString WORKER_COUNT = QStringLiteral("3");
const QString RCONFIG_RATE_LIMIT_FILE = QStringLiteral("nginx_rate_limit.ini");
const QString RESOURCEHANDLER_PATH = QStringLiteral("usr/lib/%PACKAGE%/resource/resourcehandler.raw");
const QString RESTRICTHANDLER_PATH = QStringLiteral("usr/lib/%PACKAGE%/resource/restrict.raw");
const QString TEMPLATE_FILE = QStringLiteral(":/restconfig.tpl");

const QString SSL_PATH = QStringLiteral("/admin/config/ssl");

constexpr int START_WAIT_MS = 1000;
constexpr int PID_FILE_ROUNDS = 10;
constexpr int PID_FILE_ROUND_MS = 1000;
constexpr int COMMAND_WAIT_MS = 30000;
constexpr int STOP_WAIT_MS = 2000;
// nginx ends its workers itself on SIGTERM, not on SIGKILL.
constexpr int PARENT_DEATH_SIGNAL = SIGTERM;
// Starts after unexpected ends in a row; a run this long ends the row.
constexpr int RESTART_LIMIT = 3;
constexpr int RESTART_PAUSE_MS = 1000;
constexpr qint64 STEADY_RUN_MS = 30000;
// How long nginx processes get after SIGTERM, and after SIGKILL.
constexpr int END_GRACE_MS = 5000;
constexpr int END_POLL_MS = 50;

// Responses of these routes must never be stored by clients.
const QStringList NO_CACHE_URL_LIST = {
    QStringLiteral("/admin/config/(\\w+)"), QStringLiteral("/admin/user"),       QStringLiteral("/admin/user/(\\d+)"),
    QStringLiteral("/admin/audit/(\\w+)"),  QStringLiteral("/admin/userrights"), QStringLiteral("/admin/userdirectory"),
    QStringLiteral("/admin/userdirectory/(\\d+)"), QStringLiteral("/admin/role"), QStringLiteral("/admin/role/(\\d+)"),
    QStringLiteral("/user"),
};

// A route pattern must match nginx's whole decoded path: "$" would also match
// before a final line feed (nginx decodes a trailing "%0A" into one), "\z"
// matches only at the very end, and the group keeps an alternation of the
// pattern inside both anchors.
const QString FIXED_LOCATION = QStringLiteral("location ~ \"^/_\\z\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n"
                                              "\t\t\tadd_header Cache-Control no-cache;\n"
                                              "\t\t\t%BODY_RELAY%\n"
                                              "\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}");

const QString SERVED_LOCATION = QStringLiteral("location ~ \"^(?:%URL%)\\z\" {%LIMIT% %ACCESSLOG% %RESP_BODY%\n"
                                               "\t\t\tif ( $request_method !~ ^(%METHOD%)$ ) {\n"
                                               "\t\t\t\treturn 404;\n\t\t\t}\n\t\t\t%HEADERS%\n"
                                               "\t\t\t%BODY_RELAY%\n"
                                               "\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t");

// In every location of the handler: a chunked request goes to the body
// relay, with the location's own headers, limits and logs. Its body is
// passed on as it arrives and kept nowhere, the reply likewise; the client's
// address goes with it (the handler's RELAYED_CLIENT), the client's own
// header of that name never does. Written here, not for the server, so that
// no included configuration can change them; the handler's own time-outs
// bound the conversation with the core.
const QString BODY_RELAY = QStringLiteral("proxy_request_buffering off;\n\t\t\tproxy_buffering off;\n"
                                          "\t\t\tproxy_http_version 1.1;\n\t\t\tproxy_set_header Host $http_host;\n"
                                          "\t\t\tproxy_set_header X-Relayed-Client $remote_addr;\n"
                                          "\t\t\tproxy_read_timeout 3600s;\n\t\t\tproxy_send_timeout 60s;\n"
                                          "\t\t\tif ( $http_transfer_encoding ) {\n"
                                          "\t\t\t\tproxy_pass http://unix:%BODY_RELAY_SOCKET%;\n\t\t\t}");

const QString REFUSED_LOCATION = QStringLiteral("location ~ \"^(?:%URL%)\\z\" {%LIMIT% %ACCESSLOG% %RESP_BODY%\n"
                                                "\t\t\treturn 500;\n\t\t\t%HEADERS%\n"
                                                "\t\t\tcontent_by_lua_file %RESOURCEHANDLER_PATH%;\n\t\t}\n\n\t\t");

const QString NO_CACHE_HEADERS = QStringLiteral("more_set_headers 'Cache-Control: no-cache, no-store';\n"
                                                "\t\t\tmore_set_headers 'Pragma: no-cache';\n"
                                                "\t\t\tmore_set_headers 'Expires: 0';");
const QString CACHE_HEADERS = QStringLiteral("more_set_headers 'Cache-Control: no-cache';");

// Lua of a short digest of what the expression gives: the first six bytes
// of its SHA-1, in hexadecimal. A batch id is logged so, never whole:
// whoever holds the id of a batch without owner may read it and add to it.
QString idDigestLua(const QString& expression)
{
    return QStringLiteral("string.format(string.rep('%02x', 6), ngx.sha1_bin(") + expression
        + QStringLiteral("):byte(1, 6))");
}

// Keeps the id that a scan reply starts with for the access log, as its
// digest when digested: what '^{id:([a-f0-9]+)' finds in the reply's first
// 5000 bytes with their double quotes left out. A reply's first piece
// nearly always decides it, so only a head that does not is kept, and only
// its first 128 bytes are looked at unless they do not decide either.
QString idBodyFilter(const QString& id, bool digested)
{
    const QString found = QStringLiteral("resp_") + id;
    return QStringLiteral("\n\t\t\tset $%1 \"\";\n\t\t\tbody_filter_by_lua_block {\n"
                          "\t\t\t\tlocal ctx = ngx.ctx\n"
                          "\t\t\t\tlocal head = ctx.head_%1\n"
                          "\t\t\t\tif head == false then\n"
                          "\t\t\t\t\treturn\n"
                          "\t\t\t\tend\n"
                          "\t\t\t\thead = string.sub((head or \"\") .. ngx.arg[1], 1, 5000)\n"
                          "\t\t\t\tlocal cut = 128\n"
                          "\t\t\t\twhile true do\n"
                          "\t\t\t\t\tlocal brief_%1 = string.gsub(string.sub(head, 1, cut), \"%\\x22\", \"\")\n"
                          "\t\t\t\t\tlocal resp_%1 = brief_%1:match('^{%1:([a-f0-9]+)')\n"
                          "\t\t\t\t\tlocal decided\n"
                          "\t\t\t\t\tif resp_%1 then\n"
                          "\t\t\t\t\t\tngx.var.%1 = \"%1\" .. \":\" .. %2\n"
                          "\t\t\t\t\t\tdecided = #brief_%1 > %3 + #resp_%1\n"
                          "\t\t\t\t\telse\n"
                          "\t\t\t\t\t\tdecided = brief_%1 ~= string.sub('{%1:', 1, #brief_%1)\n"
                          "\t\t\t\t\tend\n"
                          "\t\t\t\t\tif decided or cut >= #head then\n"
                          "\t\t\t\t\t\tif decided or ngx.arg[2] or #head == 5000 then\n"
                          "\t\t\t\t\t\t\tctx.head_%1 = false\n"
                          "\t\t\t\t\t\telse\n"
                          "\t\t\t\t\t\t\tctx.head_%1 = head\n"
                          "\t\t\t\t\t\tend\n"
                          "\t\t\t\t\t\treturn\n"
                          "\t\t\t\t\tend\n"
                          "\t\t\t\t\tcut = 5000\n"
                          "\t\t\t\tend\n"
                          "\t\t\t}\n\t\t\t")
        .arg(id, digested ? idDigestLua(found) : found, QString::number(id.size() + 2));
}

// The request line of a batch route for its access log, each batch id of
// the path replaced by its digest (idDigestLua()), which also goes into
// $batch_id; the query is left out.
const QString BATCH_REQUEST_LINE =
    QStringLiteral("set_by_lua_block $batch_request {\n"
                   "\t\t\t\tlocal digest\n"
                   "\t\t\t\tlocal path = string.gsub(ngx.var.uri, '%x+', function(run)\n"
                   "\t\t\t\t\tif #run == 32 then\n"
                   "\t\t\t\t\t\tdigest = ")
    + idDigestLua(QStringLiteral("run"))
    + QStringLiteral("\n\t\t\t\t\t\treturn digest\n"
                     "\t\t\t\t\tend\n"
                     "\t\t\t\tend)\n"
                     "\t\t\t\tif digest then\n"
                     "\t\t\t\t\tngx.var.batch_id = 'batch_id:' .. digest\n"
                     "\t\t\t\tend\n"
                     "\t\t\t\treturn ngx.var.request_method .. ' ' .. path .. ' ' .. ngx.var.server_protocol\n"
                     "\t\t\t}\n\t\t\t");

// Login attempts per minute and client address: POST "/login" and
// "/user/resetpassword" share one zone, the single-sign-on routes (any
// method) have another; beyond the burst nginx answers 429.
constexpr qint64 DEFAULT_LOGIN_RATE = 30;
// The forgotten-password route mails the account: unlimited, anyone could
// make the server mail someone again and again.
const QStringList LOGIN_URLS = {QStringLiteral("/login"), QStringLiteral("/user/resetpassword"),
                                QStringLiteral("/forgotpassword")};
const QStringList SSO_LOGIN_URLS = {QStringLiteral("/ssologin"), QStringLiteral("/ssologin/oidc/(.+)"),
                                    QStringLiteral("/ssologin/saml/(.+)")};

struct RateLimits
{
    qint64 login = DEFAULT_LOGIN_RATE;
    qint64 scan = 0;
};

// The http-level lines of the login zones, which count per client as
// guesses do; only POST counts in the first.
QString loginZones(qint64 perMinute)
{
    return QStringLiteral("map $request_method $login_post_address {\n\t\tPOST $guess_counting_key;\n"
                          "\t\tdefault \"\";\n\t}\n"
                          "\tlimit_req_zone $login_post_address zone=max_login_request:10m rate=%1r/m;\n"
                          "\tlimit_req_zone $guess_counting_key zone=max_sso_request:10m rate=%1r/m;")
        .arg(perMinute);
}

// The http-level lines that take the client's address from the
// X-Forwarded-For header of a trusted proxy: nginx's rightmost entry that
// is no trusted proxy, as the header ends in what the nearest proxy saw.
// None without trusted proxies.
QString realClientLines(const QStringList& trustedProxies)
{
    if (trustedProxies.isEmpty())
        return {};
    QString lines;
    for (const QString& network : trustedProxies)
        lines += QStringLiteral("set_real_ip_from %1;\n\t").arg(network);
    return lines + QStringLiteral("real_ip_header X-Forwarded-For;\n\treal_ip_recursive on;");
}

QString loginLimit(const QString& zone)
{
    return QStringLiteral("\n\t\t\tlimit_req zone=%1 burst=20 nodelay;\n\t\t\tlimit_req_status 429;\n\t\t\t").arg(zone);
}

RateLimits readRateLimits(const QString& libraryPath)
{
    RateLimits limits;
    const QString path = QDir(libraryPath).filePath(RCONFIG_RATE_LIMIT_FILE);
    if (!QFileInfo(path).isReadable())
        return limits;
    const QSettings settings(path, QSettings::IniFormat);
    bool ok = false;
    const qint64 login = settings.value(QStringLiteral("max_login_request")).toLongLong(&ok);
    if (ok && login > 0)
        limits.login = login;
    const qint64 scan = settings.value(QStringLiteral("max_scan_request")).toLongLong(&ok);
    limits.scan = ok ? scan : 0;
    return limits;
}

// The routes that take uploads to scan.
const QStringList UPLOAD_URLS = {QStringLiteral("/(file|process)"), QStringLiteral("/file/sync")};

// uploadBound: the body bound of the upload routes, 0 for none of their own.
QString locationBlock(const QString& url, const QStringList& methods, bool served, const RateLimits& limits,
                      const QString& logLocation, qint64 uploadBound)
{
    QString block = served ? SERVED_LOCATION : REFUSED_LOCATION;

    QString limit;
    if (url == QLatin1String("/stat/info/export"))
        limit = QStringLiteral("\n\t\t\tlimit_req zone=max_export_request;\n\t\t\t");
    else if (LOGIN_URLS.contains(url))
        limit = loginLimit(QStringLiteral("max_login_request"));
    else if (SSO_LOGIN_URLS.contains(url))
        limit = loginLimit(QStringLiteral("max_sso_request"));
    else if (UPLOAD_URLS.contains(url) && limits.scan > 0)
        limit = QStringLiteral("\n\t\t\tlimit_req zone=max_scan_request;\n\t\t\t");
    else if (url == QLatin1String("/pincode/test"))
        limit = QStringLiteral("\n\t\t\tlimit_req zone=max_pincode_test_request burst=2 nodelay;\n\t\t\t");
    if (UPLOAD_URLS.contains(url) && uploadBound > 0)
        limit += QStringLiteral("\n\t\t\tclient_max_body_size %1;\n\t\t\t").arg(uploadBound);
    block.replace(QStringLiteral("%LIMIT%"), limit);

    QString accessLog;
    QString bodyFilter;
    if (url == QLatin1String("/file/batch") || url.startsWith(QLatin1String("/file/batch/"))) {
        accessLog = QStringLiteral("\n\t\t\taccess_log \"%1\" message_log_file_batch;\n\t\t\t").arg(logLocation)
            + BATCH_REQUEST_LINE;
        if (url == QLatin1String("/file/batch"))
            bodyFilter = idBodyFilter(QStringLiteral("batch_id"), true);
    } else if (UPLOAD_URLS.contains(url)) {
        accessLog = QStringLiteral("\n\t\t\taccess_log \"%1\" message_log_file;\n\t\t\t").arg(logLocation);
        bodyFilter = idBodyFilter(QStringLiteral("data_id"), false);
    } else if (url.startsWith(QLatin1String("/ssologin/"))) {
        accessLog = QStringLiteral("\n\t\t\taccess_log \"%1\" sso_return;\n\t\t\t").arg(logLocation);
    }
    block.replace(QStringLiteral("%ACCESSLOG%"), accessLog);
    block.replace(QStringLiteral("%RESP_BODY%"), bodyFilter);
    block.replace(QStringLiteral("%URL%"), url);
    block.replace(QStringLiteral("%METHOD%"), methods.join(QLatin1Char('|')));
    block.replace(QStringLiteral("%HEADERS%"), NO_CACHE_URL_LIST.contains(url) ? NO_CACHE_HEADERS : CACHE_HEADERS);
    return block;
}

// nginx tries the routes' expressions in the order written, each request
// until one takes it; these take most requests, the scan and its progress,
// so they are written first wherever that changes no request's location.
const QStringList BUSIEST_ROUTES = {QStringLiteral("/file/([0-9a-f]{32})"), QStringLiteral("/file/sync"),
                                    QStringLiteral("/(file|process)")};

// A character that stands for itself in a pattern and in a path.
bool isPlainPathCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'/' || u == u'_'
        || u == u'-';
}

// What every path a route pattern takes begins with: its text up to the
// first character that may be no literal, less a character a quantifier
// may leave out; empty when the pattern has an alternative of its own.
QString literalPrefix(const QString& pattern)
{
    // A quoted run could hide a bracket or bar from the count.
    if (pattern.contains(QLatin1String("\\Q")))
        return {};
    int depth = 0;
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('\\')) {
            ++i;
        } else if (c == QLatin1Char('[')) {
            // Passed over to its end; a class within it is not followed.
            ++i;
            if (i < pattern.size() && pattern.at(i) == QLatin1Char('^'))
                ++i;
            if (i < pattern.size() && pattern.at(i) == QLatin1Char(']'))
                ++i;
            for (; i < pattern.size() && pattern.at(i) != QLatin1Char(']'); ++i) {
                if (pattern.at(i) == QLatin1Char('['))
                    return {};
                if (pattern.at(i) == QLatin1Char('\\'))
                    ++i;
            }
        } else if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')')) {
            --depth;
        } else if (c == QLatin1Char('|') && depth == 0) {
            return {};
        }
    }
    int end = 0;
    while (end < pattern.size() && isPlainPathCharacter(pattern.at(end)))
        ++end;
    if (end > 0 && end < pattern.size() && QStringLiteral("?*+{").contains(pattern.at(end)))
        --end;
    return pattern.left(end);
}

// The paths a pattern takes when they are few: those of plain characters
// with at most one group of plain alternatives; nullopt for any other.
std::optional<QStringList> literalPaths(const QString& pattern)
{
    int start = 0;
    while (start < pattern.size() && isPlainPathCharacter(pattern.at(start)))
        ++start;
    if (start == pattern.size())
        return QStringList{pattern};
    if (pattern.at(start) != QLatin1Char('('))
        return std::nullopt;
    const qsizetype close = pattern.indexOf(QLatin1Char(')'), start);
    if (close < 0)
        return std::nullopt;
    QString group = pattern.mid(start + 1, close - start - 1);
    if (group.startsWith(QLatin1String("?:")))
        group.remove(0, 2);
    const QString tail = pattern.mid(close + 1);
    const QString head = pattern.left(start);
    QStringList paths;
    for (const QString& alternative : group.split(QLatin1Char('|'))) {
        const QString path = head + alternative + tail;
        if (!std::all_of(path.cbegin(), path.cend(), isPlainPathCharacter))
            return std::nullopt;
        paths.append(path);
    }
    return paths;
}

// False only when no path can be taken by both patterns, as nginx matches
// them against the whole path.
bool mayShareAPath(const QString& one, const QString& other)
{
    const auto takesAny = [](const QString& pattern, const QStringList& paths) {
        const QRegularExpression expression(QStringLiteral("^(?:") + pattern + QStringLiteral(")\\z"));
        return !expression.isValid() || std::any_of(paths.cbegin(), paths.cend(), [&](const QString& path) {
            return expression.match(path).hasMatch();
        });
    };
    if (const auto paths = literalPaths(one))
        return takesAny(other, *paths);
    if (const auto paths = literalPaths(other))
        return takesAny(one, *paths);
    const QString a = literalPrefix(one);
    const QString b = literalPrefix(other);
    return a.startsWith(b) || b.startsWith(a);
}

// The routes in the order of their locations: as sorted, but each busiest
// route ahead of the others when no route before it can take its paths.
QStringList locationOrder(QStringList routes)
{
    QStringList first;
    for (const QString& busy : BUSIEST_ROUTES) {
        const qsizetype at = routes.indexOf(busy);
        if (at < 0)
            continue;
        if (std::none_of(routes.cbegin(), routes.cbegin() + at,
                         [&](const QString& earlier) { return mayShareAPath(earlier, busy); })) {
            first.append(busy);
            routes.removeAt(at);
        }
    }
    return first + routes;
}

// Runs lookup (a getpw*_r or getgr*_r call) with a buffer that grows until the
// entry fits; false when there is no entry or it cannot be read.
template<typename Entry, typename Lookup>
bool lookUpEntry(Entry& entry, std::vector<char>& buffer, Lookup lookup)
{
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int result = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return result == 0 && found;
    }
}

QString effectiveUserName(const QString& packageName)
{
    const uid_t uid = ::geteuid();
    passwd entry{};
    std::vector<char> buffer;
    if (lookUpEntry(entry, buffer, [uid](passwd* e, char* b, size_t n, passwd** f) {
            return ::getpwuid_r(uid, e, b, n, f);
        })
        && entry.pw_name && *entry.pw_name)
        return QString::fromLocal8Bit(entry.pw_name);
    return packageName.mid(2);
}

// Who nginx's workers run as. nginx applies its user directive only when its
// master runs as root: a core run as root hands the workers to the configured
// unprivileged account and lets that account's group alone use the local
// socket; any other core keeps its own user, as before.
struct WorkerAccount
{
    bool privileged = false;
    // The arguments of nginx's user directive.
    QString userDirective;
    // The workers' user, privileged only.
    uid_t user = 0;
    // The group that may use the local socket besides its owner; privileged only.
    gid_t group = 0;
    QString groupName;
    // Why the account cannot be used; empty when it can.
    QString error;
};

WorkerAccount workerAccount(const QString& configured, const QString& packageName)
{
    WorkerAccount account;
    if (::geteuid() != 0) {
        account.userDirective = effectiveUserName(packageName);
        return account;
    }
    account.privileged = true;
    const QByteArray name = configured.toLocal8Bit();
    passwd user{};
    std::vector<char> userBuffer;
    if (name.isEmpty() || !lookUpEntry(user, userBuffer, [&](passwd* e, char* b, size_t n, passwd** f) {
            return ::getpwnam_r(name.constData(), e, b, n, f);
        })) {
        account.error = QStringLiteral("Cannot find the web front end's account \"%1\"").arg(configured);
        return account;
    }
    // Workers of root or holding root's group, as their primary group or any
    // other, would be what the account is there to prevent.
    const std::vector<gid_t> groups = accountGroups(name, user.pw_gid);
    if (user.pw_uid == 0 || std::find(groups.cbegin(), groups.cend(), gid_t(0)) != groups.cend()) {
        account.error = QStringLiteral("Cannot run the web front end as \"%1\": the account is privileged").arg(configured);
        return account;
    }
    group entry{};
    std::vector<char> groupBuffer;
    if (!lookUpEntry(entry, groupBuffer, [&](group* e, char* b, size_t n, group** f) {
            return ::getgrgid_r(user.pw_gid, e, b, n, f);
        })) {
        account.error = QStringLiteral("Cannot find the group of the web front end's account \"%1\"").arg(configured);
        return account;
    }
    account.user = user.pw_uid;
    account.group = entry.gr_gid;
    account.groupName = QString::fromLocal8Bit(entry.gr_name);
    account.userDirective = QStringLiteral("%1 %2").arg(QString::fromLocal8Bit(user.pw_name), account.groupName);
    return account;
}

// Gives the socket to the group with read and write for owner and group
// only. Links are never followed, so nothing that took the socket's place
// is changed instead. Empty on success, otherwise why it failed.
QString shareSocketWithGroup(const QString& path, gid_t group)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::fstatat(AT_FDCWD, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISSOCK(info.st_mode))
        return QStringLiteral("not a socket");
    if (::fchownat(AT_FDCWD, native.constData(), uid_t(-1), group, AT_SYMLINK_NOFOLLOW) != 0
        || ::fchmodat(AT_FDCWD, native.constData(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP, AT_SYMLINK_NOFOLLOW) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

// The upload routes' body bound: the largest upload a rule accepts (at
// least 1 byte: nginx reads 0 as no bound) when that is below the core's
// bound; 0 when they keep the core's.
qint64 uploadBodyBound(qint64 bodyBound, const std::optional<quint64>& largestUpload)
{
    if (!largestUpload || *largestUpload >= quint64(bodyBound))
        return 0;
    return std::max<qint64>(qint64(*largestUpload), 1);
}

// Makes the folder owner-only, given to the user when one is named; links
// are never followed. Empty on success, otherwise why it failed.
QString makePrivateFolder(const QString& path, std::optional<uid_t> user)
{
    if (!QDir().mkpath(path))
        return QStringLiteral("cannot create it");
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool done = ::fchmod(fd, S_IRWXU) == 0 && (!user || ::fchown(fd, *user, gid_t(-1)) == 0);
    const int error = errno;
    ::close(fd);
    return done ? QString() : QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

RestBackend::RestBackend(const QString& packageName, const tesk::config::RestConfiguration* configuration,
                         tesk::workflow::WorkflowManager* workflowManager, tesk::Module* module,
                         tesk::NetworkManager* networkManager, CertManager* certManager)
    : m_packageName(packageName)
    , m_workflowManager(workflowManager)
    , m_certManager(certManager)
    , m_restAddress(configuration->restHost())
    , m_restPort(quint16(configuration->restPort()))
    , m_socketName(configuration->restSocket())
    , m_prefix(configuration->nginxPrefix() + QLatin1Char('/'))
    , m_libraryPath(configuration->nginxLibraryPath())
    , m_runtimeDirectory(configuration->runtimeDirectory())
    , m_includedConfigPath(configuration->includedRestConfigPath())
    , m_staticContentPath(configuration->staticContentPath())
    , m_nginxUser(configuration->nginxUser())
    , m_maxRequestBodySize(configuration->maxRequestBodySize())
    , m_trustedProxies(configuration->trustedProxies())
    , m_logLocation(REST_LOG)
    , m_module(module)
    , m_networkManager(networkManager)
{
    initRestBackendResources();
    setObjectName(QStringLiteral("RestBackend"));
    connect(this, &RestBackend::reloadConfig_signal, this, &RestBackend::reloadConfig_slot);
    connect(this, &RestBackend::reloadConfigWhenMigrationDone_signal, this,
            &RestBackend::reloadConfigWhenMigrationDone_slot);
    connect(this, &RestBackend::reloadConfigAndResetRestrictedUrl_signal, this,
            &RestBackend::reloadConfigAndResetRestrictedUrl_slot);
    if (m_networkManager)
        m_networkManager->moveToThread(this);
}

RestBackend::~RestBackend()
{
    delete m_server;
    delete m_frontend;
}

void RestBackend::setNginxLogPath(const QString& path)
{
    QMutexLocker locker(&m_settingsLock);
    m_logLocation = path;
}

void RestBackend::setRestrictedUrlList(const QStringList& urls)
{
    QMutexLocker locker(&m_settingsLock);
    m_restrictedUrls = urls;
}

void RestBackend::setLargestUpload(std::optional<quint64> bytes)
{
    QMutexLocker locker(&m_settingsLock);
    m_largestUpload = bytes;
}

void RestBackend::setIsMigration(bool migration)
{
    QMutexLocker locker(&m_settingsLock);
    m_migration = migration;
}

QString RestBackend::getDefaultRestLogFilePath()
{
    return REST_LOG;
}

QList<QString> RestBackend::registerFor()
{
    return {WELCOME_WIZARD_CONFIG_PATH, SSL_PATH};
}

void RestBackend::notify(const QString& key, const QVariantMap& configuration)
{
    if (key == SSL_PATH) {
        QMutexLocker locker(&m_settingsLock);
        m_httpsEnabled = configuration.value(QStringLiteral("enabled")).toBool();
        m_certName = configuration.value(QStringLiteral("cert")).toString();
    } else if (key == WELCOME_WIZARD_CONFIG_PATH) {
        QMutexLocker locker(&m_settingsLock);
        m_welcomeWizardPending = !configuration.value(QStringLiteral("finished")).toBool();
    } else {
        return;
    }
    if (m_frontendExists)
        Q_EMIT reloadConfig_signal();
}

QString RestBackend::rootPath() const
{
    return m_prefix + QString(NGINX_SERVER_ROOT_PATH).replace(PACKAGE_PLACEHOLDER, m_packageName);
}

QDir RestBackend::getCertificateDir() const
{
    return QDir(QStringLiteral("%1var/run/%2").arg(m_prefix, m_packageName));
}

QString RestBackend::getCertificateFilePath() const
{
    return getCertificateDir().absoluteFilePath(SSL_CERT_FILE);
}

QString RestBackend::getKeyFilePath() const
{
    return getCertificateDir().absoluteFilePath(SSL_KEY_FILE);
}

QString RestBackend::getNginxWorkingDir() const
{
    return QStringLiteral("%1usr/lib/%2/resource").arg(m_prefix, m_packageName);
}

QString RestBackend::getRestConfigFilePath() const
{
    return QStringLiteral("%1var/run/%2/%3").arg(m_prefix, m_packageName, REST_CONFIG_FILE);
}

QString RestBackend::getProxyTempPath() const
{
    return QStringLiteral("%1var/tmp/%2/%3").arg(m_prefix, m_packageName, REST_PROXY_TEMP_PATH);
}

QString RestBackend::getPidPath() const
{
    QString path = m_runtimeDirectory + QStringLiteral("/%PACKAGE%-nginx.pid");
    return path.replace(PACKAGE_PLACEHOLDER, m_packageName);
}

QString RestBackend::getRestSocketPath() const
{
    // Left relative, the name would land wherever the local server and
    // nginx each put relative names; both must reach the same file.
    if (m_socketName.startsWith(QLatin1Char('/')))
        return m_socketName;
    return m_runtimeDirectory + QLatin1Char('/') + m_socketName;
}

QString RestBackend::getBodyRelaySocketPath() const
{
    return QStringLiteral("%1/%2/%3").arg(m_runtimeDirectory, BODY_RELAY_FOLDER, BODY_RELAY_SOCKET);
}

QString RestBackend::getNginxProgram() const
{
    return QStringLiteral("%1/nginx").arg(m_libraryPath);
}

QStringList RestBackend::getNginxArgumentList() const
{
    return {QStringLiteral("-p"), QDir::toNativeSeparators(m_prefix), QStringLiteral("-c"),
            QDir::toNativeSeparators(getRestConfigFilePath())};
}

QProcessEnvironment RestBackend::getNginxEnvironment() const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LUA_PATH"),
                       QStringLiteral("%1usr/lib/%3/resource/?.raw;%2/?.lua;%1usr/lib/%3/?.lua")
                           .arg(m_prefix, m_libraryPath, m_packageName));
    environment.insert(QStringLiteral("LUA_CPATH"), QStringLiteral("%1/?.so").arg(m_libraryPath));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryPathWith(m_libraryPath));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET"), getRestSocketPath());
    return environment;
}

RestBackend::Settings RestBackend::settings() const
{
    QMutexLocker locker(&m_settingsLock);
    return {m_httpsEnabled, m_certName, m_welcomeWizardPending, m_restrictedUrls, m_logLocation, m_largestUpload};
}

void RestBackend::raise(tesk::Exception* exception)
{
    // The first failure is the cause; later ones follow from it.
    if (hasCapturedException())
        delete exception;
    else
        raiseException(exception);
}

bool RestBackend::createFolders(std::optional<uid_t> workerUser)
{
    const QString lock = QString(REST_LOCK).replace(PACKAGE_PLACEHOLDER, m_packageName);
    const QString bodyTemp = QString(CLIENT_BODY_TEMP_PATH).replace(PACKAGE_PLACEHOLDER, m_packageName);
    const QStringList folders = {
        getCertificateDir().absolutePath(),
        m_prefix + QFileInfo(lock).path(),
        m_prefix + QFileInfo(bodyTemp).path(),
        rootPath(),
        m_runtimeDirectory,
    };
    for (const QString& folder : folders) {
        if (!folder.isEmpty() && !QDir().mkpath(folder)) {
            raise(new tesk::ConfigException(QStringLiteral("Can not create folder '%1'").arg(folder)));
            return false;
        }
    }
    const QString relay = QFileInfo(getBodyRelaySocketPath()).path();
    if (const QString error = makePrivateFolder(relay, workerUser); !error.isEmpty()) {
        raise(new tesk::ConfigException(QStringLiteral("Could not create folder \"%1\": %2").arg(relay, error)));
        return false;
    }
    return true;
}

QString RestBackend::loadRestConfigTemplate(bool& ok)
{
    QFile file(TEMPLATE_FILE);
    ok = file.open(QIODevice::ReadOnly);
    if (!ok) {
        raise(new tesk::ConfigException(
            QStringLiteral("Can not read REST server configuration template from file '%1'").arg(TEMPLATE_FILE)));
        return QString();
    }
    TESK_LOG(Log::DEBUG, 54, baseLogCategory(), QStringLiteral("Opened REST config file template"),
             Log::createLogParameter(QStringLiteral("filename"), TEMPLATE_FILE));
    return QString::fromLatin1(file.readAll());
}

bool RestBackend::writeRestConfigFile(const QByteArray& data)
{
    const QString path = getRestConfigFilePath();
    TESK_LOG(Log::DEBUG, 52, baseLogCategory(), QStringLiteral("Opened target config file"),
             Log::createLogParameter(QStringLiteral("filename"), path));
    if (!tesk::writeFileAtomically(path, data,
                                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                       | QFileDevice::ReadOther)) {
        raise(new tesk::ConfigException(
            QStringLiteral("Can not write REST server configuration to file '%1'").arg(path)));
        return false;
    }
    TESK_LOG(Log::INFO, 53, baseLogCategory(), QStringLiteral("REST config written"),
             Log::createLogParameter(QStringLiteral("restPort"), m_restPort),
             Log::createLogParameter(QStringLiteral("restHost"), m_restAddress.toString()),
             Log::createLogParameter(QStringLiteral("restSocketPath"), m_socketName));
    return true;
}

bool RestBackend::writeToFile(const QString& path, const QByteArray& data)
{
    QFileDevice::FileError error = QFileDevice::NoError;
    if (tesk::writeFileAtomically(path, data, QFileDevice::ReadOwner | QFileDevice::WriteOwner, nullptr, &error))
        return true;
    if (error == QFileDevice::OpenError)
        TESK_LOG(Log::WARNING, 2905, logCategory(), QStringLiteral("Can not open file for writing"),
                 Log::createLogParameter(QStringLiteral("filePath"), path),
                 Log::createLogParameter(QStringLiteral("error"), int(error)));
    else
        TESK_LOG(Log::WARNING, 2906, logCategory(), QStringLiteral("Can not write data to file"),
                 Log::createLogParameter(QStringLiteral("filePath"), path),
                 Log::createLogParameter(QStringLiteral("error"), int(error)));
    return false;
}

void RestBackend::removeCertificateFiles()
{
    QFile::remove(getCertificateFilePath());
    QFile::remove(getKeyFilePath());
}

bool RestBackend::createRestConfig()
{
    const Settings current = settings();
    const WorkerAccount account = workerAccount(m_nginxUser, m_packageName);
    if (!account.error.isEmpty()) {
        raise(new tesk::ConfigException(account.error));
        return false;
    }
    if (!createFolders(account.privileged ? std::optional<uid_t>(account.user) : std::nullopt))
        return false;

    bool ok = false;
    QString text = loadRestConfigTemplate(ok);
    if (!ok)
        return false;

    QString listenWord;
    QString hstsLine;
    if (current.httpsEnabled) {
        if (!m_certManager) {
            raise(new tesk::ConfigException(QStringLiteral("Certificate manager missing")));
            return false;
        }
        std::unique_ptr<Cert> cert;
        try {
            cert.reset(m_certManager->getCert(current.certName));
        } catch (const tesk::Exception& e) {
            raise(e.clone());
            return false;
        }
        if (cert) {
            const QString certFile = getCertificateFilePath();
            const QString keyFile = getKeyFilePath();
            TESK_LOG(Log::DEBUG, 2911, baseLogCategory(), QStringLiteral("Writing SSL certificate to file"),
                     Log::createLogParameter(QStringLiteral("filename"), certFile));
            QByteArray chain;
            for (const QSslCertificate& certificate : cert->getCertificate())
                chain += certificate.toPem();
            if (!writeToFile(certFile, chain)) {
                raise(new tesk::ConfigException(
                    QStringLiteral("Can not write certificate to file '%1'").arg(certFile)));
                return false;
            }
            TESK_LOG(Log::DEBUG, 2904, baseLogCategory(), QStringLiteral("Writing SSL key to file"),
                     Log::createLogParameter(QStringLiteral("filename"), keyFile));
            if (!writeToFile(keyFile, cert->getPrivateKey())) {
                raise(new tesk::ConfigException(QStringLiteral("Can not write SSL key to file '%1'").arg(keyFile)));
                return false;
            }
            text.replace(QStringLiteral("%SSL_CERTIFICATES%"),
                         QStringLiteral("ssl_certificate \"%1\"; ssl_certificate_key \"%2\";").arg(certFile, keyFile));
            text.replace(QStringLiteral("%SSL_PROTOCOL%"), QStringLiteral("ssl_protocols TLSv1.2;"));
            text.replace(QStringLiteral("%SSL_CIPHER_ON%"), QStringLiteral("ssl_prefer_server_ciphers on;"));
            text.replace(QStringLiteral("%SSL_CIPHER%"), QStringLiteral("ssl_ciphers HIGH:!aNULL:!MD5;"));
            listenWord = QStringLiteral("ssl");
            hstsLine = QStringLiteral(
                "more_set_headers 'Strict-Transport-Security: max-age=31536000; includeSubDomains';");
        } else {
            TESK_LOG(Log::WARNING, 2910, logCategory(),
                     QStringLiteral("Invalid certificate name, not enabling HTTPS"),
                     Log::createLogParameter(QStringLiteral("certName"), current.certName));
        }
    }

    text.replace(QStringLiteral("%HSTS_HEADER%"), hstsLine);
    text.replace(QStringLiteral("%NOSNIFF%"), QStringLiteral("add_header X-Content-Type-Options nosniff;"));
    text.replace(QStringLiteral("%XSS%"), QStringLiteral("add_header X-XSS-Protection \"%1\";")
                                              .arg(QStringLiteral("1; mode=block")));
    text.replace(QStringLiteral("%REFERRER%"),
                 QStringLiteral("add_header Referrer-Policy \"%1\";")
                     .arg(QStringLiteral("no-referrer, strict-origin-when-cross-origin")));
    if (listenWord.isEmpty()) {
        for (const QString& name : {QStringLiteral("%SSL_CERTIFICATES%"), QStringLiteral("%SSL_PROTOCOL%"),
                                    QStringLiteral("%SSL_CIPHER_ON%"), QStringLiteral("%SSL_CIPHER%")})
            text.replace(name, QString());
    }

    QString address;
    if (m_restAddress == QHostAddress::Any)
        address = QStringLiteral("%1 %2; listen [::]:%1 %2").arg(QString::number(m_restPort), listenWord);
    else if (m_restAddress.protocol() == QAbstractSocket::IPv6Protocol)
        address = QStringLiteral("[%1]:%2 %3").arg(m_restAddress.toString(), QString::number(m_restPort), listenWord);
    else
        address = QStringLiteral("%1:%2 %3").arg(m_restAddress.toString(), QString::number(m_restPort), listenWord);
    text.replace(QStringLiteral("%REST_ADDRESS%"), address);
    text.replace(QStringLiteral("%REST_PID%"), getPidPath());
    text.replace(QStringLiteral("%REST_USER%"), account.userDirective);
    text.replace(QStringLiteral("%REST_LOCK%"), REST_LOCK);
    text.replace(QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), CLIENT_BODY_TEMP_PATH);
    const QString logLocation = QString(current.logLocation).replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QStringLiteral("%LOG_LOCATION%"), logLocation);
    text.replace(QStringLiteral("%PROXY_TEMP_PATH%"), getProxyTempPath());
    text.replace(QStringLiteral("%WORKER_COUNT%"), WORKER_COUNT);
    text.replace(QStringLiteral("%MAX_REQUEST_BODY_SIZE%"), QString::number(m_maxRequestBodySize));
    // The Lua reader refuses longer frames from the core; one number serves both sides.
    text.replace(QStringLiteral("%MAX_FRAME_SIZE%"), QString::number(tesk::communication::maxFramePayloadSize));

    QMap<QString, QList<QString>> routes;
    try {
        const QList<tesk::workflow::BaseWorkflow*> workflows = m_workflowManager->getWorkflows();
        for (tesk::workflow::BaseWorkflow* workflow : workflows) {
            const auto& triggers = workflow->getTriggers();
            if (!triggers.method.isEmpty() && !triggers.url.isEmpty())
                routes[triggers.url].append(triggers.method);
        }
        qDeleteAll(workflows);
    } catch (const tesk::Exception& e) {
        raise(e.clone());
        return false;
    }

    const RateLimits limits = readRateLimits(m_libraryPath);
    const QString zone = QStringLiteral("limit_req_zone $binary_remote_addr zone=%1:10m rate=%2;");
    const QString scanZone = limits.scan > 0
        ? zone.arg(QStringLiteral("max_scan_request"), QStringLiteral("%1r/m").arg(limits.scan))
        : QString();
    text.replace(QStringLiteral("%REAL_CLIENT%"), realClientLines(m_trustedProxies));
    text.replace(QStringLiteral("%MAX_PINCODE_TEST_REQUEST%"),
                 QStringLiteral("limit_req_zone $guess_counting_key zone=max_pincode_test_request:10m rate=3r/m;"));
    text.replace(QStringLiteral("%MAX_EXPORT_REQUEST%"),
                 zone.arg(QStringLiteral("max_export_request"), QStringLiteral("%1r/s").arg(500)));
    text.replace(QStringLiteral("%MAX_LOGIN_REQUEST%"), loginZones(limits.login));
    text.replace(QStringLiteral("%MAX_SCAN_REQUEST%"), scanZone);

    const qint64 uploadBound = uploadBodyBound(m_maxRequestBodySize, current.largestUpload);
    QString locations = FIXED_LOCATION;
    for (const QString& url : locationOrder(routes.keys())) {
        const bool served = current.restrictedUrls.isEmpty() || current.restrictedUrls.contains(url);
        locations += locationBlock(url, routes.value(url), served, limits, logLocation, uploadBound);
    }
    text.replace(QStringLiteral("%RESOURCES%"), locations);
    text.replace(QStringLiteral("%BODY_RELAY%"), BODY_RELAY);
    text.replace(QStringLiteral("%BODY_RELAY_SOCKET%"), getBodyRelaySocketPath());
    text.replace(QStringLiteral("%RESOURCEHANDLER_PATH%"), RESOURCEHANDLER_PATH);
    text.replace(QStringLiteral("%RESTRICTHANDLER_PATH%"), RESTRICTHANDLER_PATH);
    text.replace(QStringLiteral("%NGINX_SERVER_ROOT%"), NGINX_SERVER_ROOT_PATH);

    text.replace(QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), m_includedConfigPath);
    // The setting's default is the placeholder itself.
    text.replace(QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), QStringLiteral("/etc/%PACKAGE%/nginx.d/*.conf"));
    text.replace(QStringLiteral("%INCLUDED_CORE_CONFIG_STATUS%"),
                 QStringLiteral("/etc/%PACKAGE%/nginx.d/built-in/*.conf"));
    text.replace(PACKAGE_PLACEHOLDER, m_packageName);

    if (m_staticContentPath.isEmpty()) {
        text.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("return 302 /"));
        text.replace(QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("return 302 /"));
    } else {
        text.replace(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("alias '%1'").arg(m_staticContentPath));
        text.replace(QStringLiteral("%ENGINE_ASSETS_PATH%"),
                     QStringLiteral("alias '%1'").arg(m_staticContentPath + QStringLiteral("/engine-assets")));
    }

    if (current.welcomeWizardPending && current.restrictedUrls.isEmpty())
        text.replace(QStringLiteral("%WELCOME_WIZARD%"), QStringLiteral("rewrite ^/(index.html)?$ /welcome/;"));
    else
        text.replace(QStringLiteral("%WELCOME_WIZARD%"), QStringLiteral("rewrite ^/welcome/(index.html)?$ /;"));

    return writeRestConfigFile(text.toUtf8());
}

void RestBackend::init()
{
    const WorkerAccount account = workerAccount(m_nginxUser, m_packageName);
    if (!account.error.isEmpty()) {
        raise(new tesk::ConfigException(account.error));
        return;
    }
    const QString socketPath = getRestSocketPath();
    QLocalServer::removeServer(socketPath);
    m_server = new RestServer(m_workflowManager);
    m_server->init();
    // Created for the owner alone; a privileged core then opens it to the
    // workers' group.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const bool listening = m_server->listen(socketPath);
    TESK_LOG(Log::INFO, 48, logCategory(), QStringLiteral("Start REST socket server"),
             Log::createLogParameter(QStringLiteral("listenAddress"), socketPath));
    if (!listening) {
        raise(new tesk::Exception(
            QStringLiteral("Can't bind the server to the specified address; address='%1', errorString='%2'")
                .arg(socketPath, m_server->errorString()),
            0));
    } else if (account.privileged) {
        const QString error = shareSocketWithGroup(socketPath, account.group);
        if (!error.isEmpty()) {
            m_server->close();
            raise(new tesk::Exception(QStringLiteral("Could not give the REST socket \"%1\" to group \"%2\": %3")
                                          .arg(socketPath, account.groupName, error),
                                      0));
            return;
        }
    }
    if (!m_frontend && endStaleFrontend())
        startFrontend();
}

void RestBackend::deinit()
{
    if (m_server) {
        m_server->close();
        m_server->deinit();
        delete m_server;
        m_server = nullptr;
    }
    terminateFrontend();
    m_frontendExists = false;
    delete m_frontend;
    m_frontend = nullptr;
}

void RestBackend::startFrontend()
{
    // A configuration that could not be written whole is never started.
    if (!createRestConfig())
        return;
    // nginx would try for a while and end without naming who holds the port.
    if (nginxprocess::portInUse(m_restAddress, m_restPort)) {
        QStringList holders;
        for (const qint64 pid : nginxprocess::listenersOf(m_restPort))
            holders.append(QString::number(pid));
        QString message = QStringLiteral("Could not start the REST front end: port %1 on \"%2\" is in use")
                              .arg(m_restPort)
                              .arg(m_restAddress.toString());
        if (!holders.isEmpty())
            message += (holders.size() == 1 ? QStringLiteral(" by process %1") : QStringLiteral(" by processes %1"))
                           .arg(holders.join(QStringLiteral(", ")));
        raise(new tesk::Exception(message, 0));
        return;
    }

    // A relay socket left by an nginx that did not end cleanly would stop
    // the new one from listening; the folder is the workers' alone.
    const QByteArray relay = QFile::encodeName(getBodyRelaySocketPath());
    struct stat info {};
    if (::lstat(relay.constData(), &info) == 0 && !S_ISDIR(info.st_mode))
        ::unlink(relay.constData());

    delete m_frontend;
    m_frontend = new QProcess;
    m_frontendExists = true;
    connect(m_frontend, &QProcess::finished, this, &RestBackend::handleFrontendFinished_slot);

    TESK_LOG(Log::INFO, 55, baseLogCategory(), QStringLiteral("Starting REST Frontend"),
             Log::createLogParameter(QStringLiteral("nginxPrefix"), m_prefix),
             Log::createLogParameter(QStringLiteral("nginxLibraryPath"), m_libraryPath));
    m_frontend->setProcessEnvironment(getNginxEnvironment());
    m_frontend->setWorkingDirectory(getNginxWorkingDir());
    m_frontend->setProgram(getNginxProgram());
    m_frontend->setArguments(getNginxArgumentList());
    const pid_t core = ::getpid();
    m_frontend->setChildProcessModifier([core] {
        // A group of its own holds the workers, which outlive a master that
        // was killed and keep its port.
        ::setpgid(0, 0);
        // Sent when the starting thread ends, which a core that is killed
        // does without stopping nginx.
        ::prctl(PR_SET_PDEATHSIG, PARENT_DEATH_SIGNAL);
        if (::getppid() != core)
            ::_exit(127);
    });
    m_frontend->start(QIODevice::ReadWrite);
    m_frontend->waitForStarted(START_WAIT_MS);
    m_frontendPid = m_frontend->processId();
    m_frontendClock.start();
    if (m_frontend->state() != QProcess::NotRunning) {
        TESK_LOG(Log::INFO, 56, baseLogCategory(), QStringLiteral("Started REST Frontend"),
                 Log::createLogParameter(QStringLiteral("state"), m_frontend->state()));
    } else {
        raise(new tesk::Exception(QStringLiteral("Failed to start nginx process"), 0));
    }
}

void RestBackend::handleFrontendFinished_slot(int exitCode, QProcess::ExitStatus)
{
    // Workers of a master that was killed keep the port and answer 502.
    if (!endFrontendGroup(m_frontendPid, false)) {
        raise(new tesk::Exception(
            QStringLiteral("Could not end the workers of nginx process %1, which hold port %2").arg(m_frontendPid).arg(m_restPort),
            0));
        return;
    }
    if (m_frontendClock.isValid() && m_frontendClock.elapsed() >= STEADY_RUN_MS)
        m_restarts = 0;
    if (m_restarts >= RESTART_LIMIT) {
        raise(new tesk::Exception(
            QStringLiteral("REST front end stopped: nginx ended %1 times in a row, the last time with exit code %2")
                .arg(m_restarts + 1)
                .arg(exitCode),
            0));
        return;
    }
    ++m_restarts;
    TESK_LOG(Log::WARNING, 2912, logCategory(), QStringLiteral("nginx ended unexpectedly; starting it again"),
             Log::createLogParameter(QStringLiteral("pid"), m_frontendPid),
             Log::createLogParameter(QStringLiteral("exitCode"), exitCode),
             Log::createLogParameter(QStringLiteral("attempt"), m_restarts),
             Log::createLogParameter(QStringLiteral("attempts"), RESTART_LIMIT),
             Log::createLogParameter(QStringLiteral("pauseMs"), RESTART_PAUSE_MS));
    QTimer::singleShot(RESTART_PAUSE_MS, this, &RestBackend::restartFrontend);
}

void RestBackend::restartFrontend()
{
    // A reload may have started it meanwhile.
    if (isInterruptionRequested() || hasCapturedException()
        || (m_frontend && m_frontend->state() != QProcess::NotRunning))
        return;
    startFrontend();
}

bool RestBackend::endFrontendGroup(qint64 master, bool masterToo)
{
    if (master <= 0)
        return true;
    const QStringList arguments = getNginxArgumentList();
    const QString workingDirectory = getNginxWorkingDir();
    // Read anew each time: only a process that is this installation's nginx
    // right now is sent anything.
    const auto ours = [&] {
        QList<qint64> found;
        if (masterToo && nginxprocess::isOurMaster(nginxprocess::readProcess(master), arguments))
            found.append(master);
        for (const qint64 pid : nginxprocess::livingMembers(master)) {
            if (pid != master && nginxprocess::isOurMember(nginxprocess::readProcess(pid), master, workingDirectory))
                found.append(pid);
        }
        return found;
    };
    for (const int number : {SIGTERM, SIGKILL}) {
        const QList<qint64> left = ours();
        if (left.isEmpty())
            return true;
        QStringList pids;
        for (const qint64 pid : left) {
            ::kill(pid_t(pid), number);
            pids.append(QString::number(pid));
        }
        TESK_LOG(Log::INFO, 2913, logCategory(), QStringLiteral("Ending nginx processes"),
                 Log::createLogParameter(QStringLiteral("signal"), number),
                 Log::createLogParameter(QStringLiteral("pids"), pids.join(QLatin1Char(' '))));
        const QDeadlineTimer deadline(END_GRACE_MS);
        while (!ours().isEmpty() && !deadline.hasExpired())
            QThread::msleep(END_POLL_MS);
    }
    return ours().isEmpty();
}

bool RestBackend::endStaleFrontend()
{
    const QStringList arguments = getNginxArgumentList();
    const QString workingDirectory = getNginxWorkingDir();
    // The group's master leads it, unless an nginx of an earlier core
    // shares that core's group.
    const auto endLeft = [&](qint64 group) {
        TESK_LOG(Log::WARNING, 2914, logCategory(), QStringLiteral("Ending nginx left by an earlier run"),
                 Log::createLogParameter(QStringLiteral("pid"), group),
                 Log::createLogParameter(QStringLiteral("restPort"), m_restPort));
        if (endFrontendGroup(group, nginxprocess::isOurMaster(nginxprocess::readProcess(group), arguments)))
            return true;
        raise(new tesk::Exception(
            QStringLiteral("Could not end nginx process %1 left by an earlier run, which holds port %2").arg(group).arg(m_restPort),
            0));
        return false;
    };

    QFile file(getPidPath());
    const qint64 pid = file.open(QIODevice::ReadOnly) ? nginxprocess::pidOfFile(file.read(64)) : 0;
    if (pid != 0) {
        const nginxprocess::ProcessFacts facts = nginxprocess::readProcess(pid);
        // A master that was killed leaves its workers in its group.
        const QList<qint64> members = nginxprocess::livingMembers(pid);
        const bool workersLeft = std::any_of(members.cbegin(), members.cend(), [&](qint64 member) {
            return nginxprocess::isOurMember(nginxprocess::readProcess(member), pid, workingDirectory);
        });
        if (nginxprocess::isOurMaster(facts, arguments) || workersLeft) {
            if (!endLeft(pid))
                return false;
        } else if (facts.living()) {
            TESK_LOG(Log::INFO, 2915, logCategory(),
                     QStringLiteral("The nginx pid file names a process that is not this installation's nginx; leaving it"),
                     Log::createLogParameter(QStringLiteral("pid"), pid),
                     Log::createLogParameter(QStringLiteral("pidfile"), getPidPath()));
        }
    }
    // One whose pid file is gone, or names another, may still hold the port.
    if (!nginxprocess::portInUse(m_restAddress, m_restPort))
        return true;
    for (const qint64 holder : nginxprocess::listenersOf(m_restPort)) {
        const nginxprocess::ProcessFacts facts = nginxprocess::readProcess(holder);
        if ((nginxprocess::isOurMaster(facts, arguments) || nginxprocess::isOurMember(facts, facts.group, workingDirectory))
            && !endLeft(facts.group))
            return false;
    }
    return true;
}

void RestBackend::reloadConfig_slot()
{
    // One that has ended, and waits for its start again, has no pid file to wait for.
    if (m_frontend && m_frontend->state() != QProcess::NotRunning) {
        const QString pidPath = getPidPath();
        for (int round = 0; round < PID_FILE_ROUNDS && !QFile::exists(pidPath); ++round) {
            QThread::msleep(PID_FILE_ROUND_MS);
            TESK_LOG(Log::DEBUG, 2907, logCategory(), QStringLiteral("Waiting for PID file creation"),
                     Log::createLogParameter(QStringLiteral("path"), pidPath));
        }
        if (QFile::exists(pidPath)) {
            TESK_LOG(Log::INFO, 2909, logCategory(), QStringLiteral("Reloading Nginx configuration"));
            // nginx keeps its running configuration when the new one could
            // not be written whole.
            if (!createRestConfig())
                return;
            QProcess reload;
            reload.setProcessEnvironment(getNginxEnvironment());
            reload.setProgram(getNginxProgram());
            reload.setArguments(getNginxArgumentList() << QStringLiteral("-s") << QStringLiteral("reload"));
            reload.start(QIODevice::ReadWrite);
            reload.waitForFinished(COMMAND_WAIT_MS);
            return;
        }
        TESK_LOG(Log::INFO, 2908, logCategory(),
                 QStringLiteral("Pid file was not created, restarting Nginx"),
                 Log::createLogParameter(QStringLiteral("pidfile"), pidPath));
        terminateFrontend();
    }
    startFrontend();
}

void RestBackend::reloadConfigWhenMigrationDone_slot()
{
    {
        QMutexLocker locker(&m_settingsLock);
        m_migration = false;
    }
    reloadConfig_slot();
}

void RestBackend::reloadConfigAndResetRestrictedUrl_slot()
{
    {
        QMutexLocker locker(&m_settingsLock);
        m_restrictedUrls.clear();
    }
    reloadConfig_slot();
}

void RestBackend::terminateFrontend()
{
    TESK_LOG(Log::DEBUG, 901, logCategory(), QStringLiteral("Terminating frontend process"));
    if (!m_frontend)
        return;
    // A requested stop is not a failure of the front end.
    disconnect(m_frontend, &QProcess::finished, this, &RestBackend::handleFrontendFinished_slot);
    stopFrontendMaster();
    // Workers of a master that had to be killed stay behind on their own.
    endFrontendGroup(m_frontendPid, false);
}

void RestBackend::stopFrontendMaster()
{
    // A front end that is gone needs no quit command, which would go to
    // whatever process now has the pid of its stale pid file.
    if (m_frontend->state() == QProcess::NotRunning)
        return;

    const QStringList arguments = getNginxArgumentList() << QStringLiteral("-s") << QStringLiteral("quit");
    TESK_LOG(Log::DEBUG, 2302, logCategory(),
             QStringLiteral("Trying to stop frontend via command line argument"),
             Log::createLogParameter(QStringLiteral("workdir"), getNginxWorkingDir()),
             Log::createLogParameter(QStringLiteral("path"), getNginxProgram()),
             Log::createLogParameter(QStringLiteral("args"), arguments));
    QProcess quit;
    quit.setWorkingDirectory(getNginxWorkingDir());
    quit.setProgram(getNginxProgram());
    quit.setArguments(arguments);
    quit.start(QIODevice::ReadWrite);
    quit.waitForFinished(COMMAND_WAIT_MS);

    TESK_LOG(Log::DEBUG, 902, logCategory(), QStringLiteral("Waiting for frontend process to finish"));
    m_frontend->waitForFinished(STOP_WAIT_MS);
    if (m_frontend->state() == QProcess::NotRunning)
        return;

    TESK_LOG(Log::DEBUG, 903, logCategory(), QStringLiteral("Force terminating frontend process"));
    m_frontend->terminate();
    if (m_frontend->state() == QProcess::Running && !m_frontend->waitForFinished(STOP_WAIT_MS)) {
        TESK_LOG(Log::DEBUG, 904, logCategory(), QStringLiteral("Force killing frontend process"));
        m_frontend->kill();
        m_frontend->waitForFinished(STOP_WAIT_MS);
    }
    removeCertificateFiles();
}

} // namespace tesk::rest
