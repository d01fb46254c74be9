#pragma once

#include "rest/user.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::workflow {

// The request header that carries the session's token back to the server
// (the front end passes header names in lower case).
inline const QString CSRF_TOKEN_VARIABLE = QStringLiteral("rest.header.yvo-csrf-token");
// The request header that carries an API key.
inline const QString API_KEY_VARIABLE = QStringLiteral("rest.header.apikey");

// Base of the blocks that must know who calls the REST request their run
// serves. Declares no options; run's thread only, as every block.
class BaseValidateRequestBlock : public BaseWorkflowBlock
{
public:
    explicit BaseValidateRequestBlock(WorkflowContext& context);
    ~BaseValidateRequestBlock() override;

    // Identifies the caller. credential receives the session id of the
    // request's cookie, else explicitId when not empty, else the "apikey"
    // header; an empty credential gives the empty user without asking the
    // user manager. With checkCsrf a cookie session must also bring the
    // token header (a GET of "/user" excepted); without it the call logs
    // DEBUG 4662 and gives the empty user, credential still set. The token
    // is read for a cookie session only, so an API key never needs one.
    // The empty user also when no user manager is registered. Throws
    // tesk::RestException 503 naming the database (or the shared cache)
    // when the look-up found nobody while that part was out of reach.
    rest::User getUser(QString& credential, const QString& explicitId, bool checkCsrf);
};

// Writes the user's REST form under output, and its id, full name and
// rights under the flat keys "<output>.id", "<output>.name" and
// "<output>.rights" that references of later blocks can read.
void insertUser(WorkflowContext& context, const QString& output, const rest::User& user);

} // namespace tesk::workflow
