// The change jobs' fixture, WebRepoTest, now lives in web_testing.h with the
// web's other fixtures; this name stays only for the tests of deleted items
// until they include web_testing.h themselves.
#ifndef TOLVO_WEB_EDIT_TESTING_H_
#define TOLVO_WEB_EDIT_TESTING_H_

#include "web/web_testing.h"

#endif  // TOLVO_WEB_EDIT_TESTING_H_
