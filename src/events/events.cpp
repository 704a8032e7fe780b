// The records' destructors live here, in the library, so that every record a host
// destroys returns its memory (and its strings', vectors' and bitmaps') to the
// library's own allocator, and so that the records' tables are emitted only here.
#include "quorbel/quorbel.h"

Event::~Event() = default;
CBaseEvent::~CBaseEvent() = default;
CFileCreateEvent::~CFileCreateEvent() = default;
CFileWriteEvent::~CFileWriteEvent() = default;
CFileReadEvent::~CFileReadEvent() = default;
CInfoBitmapEvent::~CInfoBitmapEvent() = default;
CInfoListEvent::~CInfoListEvent() = default;
CFailureEvent::~CFailureEvent() = default;
CFileEvictedEvent::~CFileEvictedEvent() = default;
