// How a function tells its caller about a failure that a person has to read.
//
// The function returns what it makes, or whether it worked: a bool (false on failure), a
// pointer (null on failure) or a std::optional (empty on failure). Its parameter
// `std::string& erro`, after the inputs, receives on failure the text meant for the user, in
// Brazilian Portuguese, ready to be shown or put after a prefix as it is (anything that came
// from the other side of a connection already cleaned). On success the caller does not read
// `erro`.
//
// Outside this convention on purpose:
//   - failures the caller tells apart by kind carry a code of their own beside the text
//     (the wire codes of the codec, the server's error code of a technician's login, the
//     FalhaConexao of a WebSocket connection that could not be made);
//   - faults of the program itself, which are exceptions, never text for the user;
//   - failures nobody is told about (a lost connection ends the session), plain bool.
//
// This file holds no code: it is where the rule is written down for every target.
#pragma once
