// What the Graph batch timings feed the command: event ids of Graph's length and shape, and a
// $batch answer made of events as Graph returns them (about 1.3 KB each), listed in reverse
// order of the requests so that matching by id does real work.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ov::bench {

// A token of a real one's shape: the command masks the token wherever it appears in an answer,
// so a one-letter token would rewrite the answer itself.
inline constexpr const char* kBenchToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL2dyYXBoLm1pY3Jvc29mdC5jb20ifQ.c2lnbmF0dXJl";

// A Graph event id: 152 characters of base64 ending in "=", distinct for each n.
inline std::string graphEventID(std::size_t n) {
  std::string id = "AAMkAGI2TG93AGQ3LWI5ZjMtNDk0Yi1hMjg4LTMxYjY2OGE0ZmI1ZQBGAAAAAADhWVuLmyXdT5fL4fC4gHmeBwCsH";
  id += std::to_string(n);
  while (id.size() < 151) id += 'A';
  return id + "=";
}

inline std::vector<std::string> graphEventIDs(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(graphEventID(i));
  return ids;
}

inline std::string graphEvent(const std::string& id) {
  return R"({"@odata.etag":"W/\"ZlnW4RIAV06KYYwlrfNZvQAAKGWwbw==\"","id":")" + id +
         R"(","createdDateTime":"2024-04-20T10:00:00.1234567Z","lastModifiedDateTime":)"
         R"("2024-04-20T10:00:00.2345678Z","changeKey":"ZlnW4RIAV06KYYwlrfNZvQAAKGWwbw==",)"
         R"("categories":[],"transactionId":null,"originalStartTimeZone":"Europe/Berlin",)"
         R"("originalEndTimeZone":"Europe/Berlin","iCalUId":"040000008200E00074C5B7101A82E00800000000",)"
         R"("reminderMinutesBeforeStart":15,"isReminderOn":true,"hasAttachments":false,)"
         R"("subject":"Planning","bodyPreview":"Quarterly plan","importance":"normal",)"
         R"("sensitivity":"normal","isAllDay":false,"isCancelled":false,"isOrganizer":true,)"
         R"("responseRequested":true,"seriesMasterId":null,"showAs":"busy","type":"singleInstance",)"
         R"("webLink":"https://outlook.office365.com/owa/?itemid=AAMkAGIAAAoZDOFAAA%3D&exvsurl=1&path=/calendar/item",)"
         R"("onlineMeetingUrl":null,"isOnlineMeeting":false,"onlineMeetingProvider":"unknown",)"
         R"("allowNewTimeProposals":true,"isDraft":false,"hideAttendees":false,)"
         R"("responseStatus":{"response":"organizer","time":"0001-01-01T00:00:00Z"},)"
         R"("body":{"contentType":"text","content":"Quarterly plan"},)"
         R"("start":{"dateTime":"2024-05-01T09:00:00.0000000","timeZone":"Europe/Berlin"},)"
         R"("end":{"dateTime":"2024-05-01T10:00:00.0000000","timeZone":"Europe/Berlin"},)"
         R"("location":{"displayName":"Room 1","locationType":"default","uniqueId":"Room 1","uniqueIdType":"private"},)"
         R"("locations":[{"displayName":"Room 1","locationType":"default","uniqueId":"Room 1","uniqueIdType":"private"}],)"
         R"("recurrence":null,"attendees":[{"type":"required","status":{"response":"none",)"
         R"("time":"0001-01-01T00:00:00Z"},"emailAddress":{"name":"Bob","address":"bob@example.com"}}],)"
         R"("organizer":{"emailAddress":{"name":"Ann","address":"ann@example.com"}},"onlineMeeting":null})";
}

// The answer to a batch whose sub-requests carry the ids `requestIDs` for the events `ids`, last
// request first, each event as `event` makes it.
inline std::string graphBatchAnswer(const std::vector<std::string>& requestIDs,
                                    const std::vector<std::string>& ids,
                                    std::string (*event)(const std::string&) = graphEvent) {
  std::string answer = R"({"responses":[)";
  for (std::size_t i = ids.size(); i-- > 0;) {
    answer += R"({"id":")" + requestIDs[i] +
              R"(","status":200,"headers":{"Content-Type":"application/json; odata.metadata=minimal"},"body":)" +
              event(ids[i]) + "}";
    if (i != 0) answer += ',';
  }
  return answer + "]}";
}

// The answer to a batch of `ids`, request i answered under id "i", last request first.
inline std::string graphBatchAnswer(const std::vector<std::string>& ids) {
  std::vector<std::string> requestIDs;
  requestIDs.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) requestIDs.push_back(std::to_string(i));
  return graphBatchAnswer(requestIDs, ids);
}

}  // namespace ov::bench
