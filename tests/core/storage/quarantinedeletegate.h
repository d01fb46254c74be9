#pragma once

#include "support/pgcluster.h"

#include <QtCore/QVariantMap>

namespace coretest {

// Holds every DELETE from quarantine.file, before it deletes anything, until
// open() (or 30 s have passed), so that a test can look at a clean-up in
// progress. Made and removed with the object; the shared test database
// keeps nothing of it.
class QuarantineDeleteGate
{
public:
    explicit QuarantineDeleteGate(const QVariantMap& setup)
        : m_setup(setup)
        , m_gate(setup,
                 QStringLiteral("CREATE TABLE quarantine.test_gate (open boolean); "
                                "CREATE FUNCTION quarantine.test_wait() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                "DECLARE deadline timestamptz := clock_timestamp() + interval '30 seconds'; BEGIN "
                                "WHILE NOT EXISTS (SELECT 1 FROM quarantine.test_gate) AND clock_timestamp() < deadline "
                                "LOOP PERFORM pg_sleep(0.01); END LOOP; RETURN NULL; END $$; "
                                "CREATE TRIGGER test_wait BEFORE DELETE ON quarantine.file FOR EACH STATEMENT "
                                "EXECUTE FUNCTION quarantine.test_wait()"),
                 QStringLiteral("DROP TRIGGER IF EXISTS test_wait ON quarantine.file; "
                                "DROP FUNCTION IF EXISTS quarantine.test_wait(); "
                                "DROP TABLE IF EXISTS quarantine.test_gate"))
    {
    }

    void open() const
    {
        testsupport::runSql(m_setup, QStringLiteral("INSERT INTO quarantine.test_gate VALUES (true)"));
    }

private:
    const QVariantMap m_setup;
    const testsupport::ScopedSql m_gate;
};

} // namespace coretest
