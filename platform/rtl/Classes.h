#pragma once

namespace rtl { class TObject { public: virtual ~TObject() = default; }; }
