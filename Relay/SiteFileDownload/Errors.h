#pragma once

// The site file plug-in raises nothing of its own: refused paths are answered with the server's
// error pages (ResponseSenderSet::ServeFile), and reaching HandleRequest is a requirement failure.
