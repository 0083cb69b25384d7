#pragma once
// The preloaded library raises nothing: a failed bind fails the connect with its errno.
