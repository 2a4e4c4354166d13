// For tests: file calls that fail on demand (FileFaults, fs.h). While a
// FaultyFiles lives it is installed for every thread; calls made meanwhile
// ask its rules, and one that matches fails with the rule's error. Threads
// that may still make file calls must be done before it goes.
//
//   FaultyFiles faults;
//   faults.fail(FileCall::kSync, "/incoming/", EIO);  // every sync of a temporary chunk
#ifndef TOLVO_STORE_FILE_FAULTS_TESTING_H_
#define TOLVO_STORE_FILE_FAULTS_TESTING_H_

#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/fs.h"

namespace tolvo::store::testing {

class FaultyFiles final : public FileFaults {
 public:
  FaultyFiles() { install_file_faults(this); }
  ~FaultyFiles() override { install_file_faults(nullptr); }
  FaultyFiles(const FaultyFiles&) = delete;
  FaultyFiles& operator=(const FaultyFiles&) = delete;

  // From now on, calls of this kind on a path that contains path_part fail
  // with err: after the first `pass` such calls have gone through, the next
  // `times` of them. The first rule a call matches decides.
  void fail(FileCall call, std::string path_part, int err, int pass = 0,
            int times = std::numeric_limits<int>::max()) {
    std::lock_guard hold(mu_);
    rules_.push_back(Rule{call, std::move(path_part), err, pass, times});
  }

  // Every call passes again.
  void clear() {
    std::lock_guard hold(mu_);
    rules_.clear();
  }

  // How many calls a rule refused, all rules together.
  int refused() const {
    std::lock_guard hold(mu_);
    return refused_;
  }

 private:
  struct Rule {
    FileCall call;
    std::string path_part;
    int err;
    int pass;
    int times;
  };

  int refuse(FileCall call, const std::string& path) override {
    std::lock_guard hold(mu_);
    for (Rule& rule : rules_) {
      if (rule.call != call || path.find(rule.path_part) == std::string::npos) continue;
      if (rule.pass > 0) {
        --rule.pass;
        return 0;
      }
      if (rule.times == 0) return 0;
      --rule.times;
      ++refused_;
      return rule.err;
    }
    return 0;
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  int refused_ = 0;
};

}  // namespace tolvo::store::testing

#endif  // TOLVO_STORE_FILE_FAULTS_TESTING_H_
