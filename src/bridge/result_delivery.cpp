#include "bridge/result_delivery.h"

#include "core/text_format.h"

namespace zanto {

OJson resultRequest(std::int64_t commandID, const RemoteCommandResult& answer) {
  OJson body = OJson::object();
  body["action"] = "result";
  body["command_id"] = commandID;
  if (!answer.ok()) body["error"] = answer.outcome.error().message;
  body["result"] = answer.result ? *answer.result : OJson(nullptr);
  body["success"] = answer.ok();
  return body;
}

ResultDelivery deliverCommandResult(const RemoteSend& send, Clock& clock, const LogSink& log,
                                    std::string_view origin, std::string_view token,
                                    std::int64_t commandID, const OJson& request) {
  ResultDelivery last;
  int failed = 0;
  for (auto wait : kResultDeliveryWaits) {
    if (wait.count() > 0) clock.sleepFor(wait);
    RemoteReply sent = send(origin, token, request, kResultTimeout);
    if (sent.ok()) {
      if (failed > 0) log(sprintf("REMOTE RESULT DELIVERED id=%d retry=%d", commandID, failed));
      return {};
    }
    ++failed;
    last = {sent.outcome, sent.fault};
    log(sprintf("REMOTE RESULT RETRY id=%d attempt=%d error=%q", commandID, failed,
                sent.outcome.error().message));
  }
  return last;
}

}  // namespace zanto
