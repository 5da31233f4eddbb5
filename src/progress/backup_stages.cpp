/*
 * Turns a stage's plan entry into its opening record, with the text in the chosen language and a
 * total of 1.
 */
#include "progress/backup_stages.hpp"

#include <string>

namespace pixmoor::progress {

ProgressPayload stage_start_payload(const BackupStage& stage, bool preferZh) {
  return stage_payload(std::string(stage.stage), stage.startPercent, stage.startCurrent, 1,
                       std::string(preferZh ? stage.startTextZh : stage.startTextEn));
}

}  // namespace pixmoor::progress
