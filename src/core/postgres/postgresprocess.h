#pragma once

#include <QtCore/QProcess>
#include <QtCore/QString>

#include <sys/types.h>

#include <vector>

namespace tesk::core {

// A child process that runs under another operating-system account, by
// default the PostgreSQL service account "veltrix". The account is looked up
// when the object is constructed; the child switches its supplementary
// groups, its group and then its user before the program is executed and
// checks every call. When the account does not exist or a switch fails, the
// child writes the reason to its error output and exits with
// `SwitchFailedExitCode` without running the program. Programs run without a
// shell; give them by absolute path. Use from the thread that created it.
class PostgresProcess : public QProcess
{
    Q_OBJECT

public:
    // Exit code of a child that could not take on the account.
    static constexpr int SwitchFailedExitCode = 126;

    // The child runs as the PostgreSQL service account.
    PostgresProcess();
    ~PostgresProcess() override;

    // The account the child runs as.
    const QString& account() const { return m_account; }
    // Whether the account was found when the object was constructed.
    bool accountFound() const { return m_found; }

    // The user and primary group id of an account; false when it does not exist.
    static bool lookupAccount(const QString& name, uid_t* uid, gid_t* gid);

protected:
    // The child runs as the named account.
    explicit PostgresProcess(const QString& account);

private:
    void installModifier();

    const QString m_account;
    bool m_found = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

} // namespace tesk::core
