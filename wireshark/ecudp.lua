-- Wireshark dissector for the external-control protocol over UDP: requests
-- to the device's port (4040 unless the preference or Decode As says
-- otherwise) and the 256-byte status replies that come back from it.
--
-- A request: the tag in bytes 0 to 2 and a big-endian number in bytes 93 to
-- 96; bytes a short datagram does not reach read as 0, as the responder reads
-- them. A reply: compared byte for byte with the status record.
--
-- A capture taken with a snap length shorter than the datagram holds only its
-- first bytes: the rest are unknown, not 0. A field that lies past what was
-- captured is left out (its place in the tree says so), the Info column says
-- how much was captured, and a reply is the status record only when all 256
-- bytes were seen.
--
-- UDP offers a datagram to its lower port's dissector first: a controller on
-- a port below the device's that another protocol has (syslog's 514) is seen
-- only through the heuristic, with UDP's "try heuristic sub-dissectors
-- first" preference on (udp.try_heuristic_first). A claimed exchange stays
-- this protocol's (its conversation), with or without it.
--
-- Load it with `wireshark -X lua_script:ecudp.lua` (or `tshark`), or copy it
-- to the personal Lua plugins folder (~/.local/lib/wireshark/plugins/).
-- Loaded twice (the installed copy and an edited one given with -X), the copy
-- loaded last is the one that dissects.

-- Wireshark registers a protocol once: a second copy of this file takes over
-- the first one's protocols and preference, and its own fields, expert
-- infos and dissectors replace the first one's (Wireshark registers fields
-- only once every script has loaded).
local loaded = rawget(_G, "ecudp_loaded")
local first_copy = not loaded
if first_copy then
    loaded = {
        proto = Proto("ecudp", "External-control requests and status replies over UDP"),
        -- UDP hands no empty payload to the dissector of its port, and an
        -- empty request is one the responder answers like any other: a
        -- post-dissector picks those datagrams up.
        empty = Proto("ecudp_empty", "Empty external-control datagrams"),
        registered_port = nil,   -- the port given to UDP's table
    }
    rawset(_G, "ecudp_loaded", loaded)
end
local proto = loaded.proto
local empty = loaded.empty

local default_port = 4040
if first_copy then
    proto.prefs.port = Pref.uint("UDP port", default_port,
        "The responder's UDP port: datagrams to it are requests, datagrams from it replies")
end

local number_offset = 93
local request_fields_end = 97   -- a shorter request reads zeros for the rest
local reply_size = 256

-- The status record: bytes 0 to 34; bytes 35 to 255 are 0.
local status_head = {
    0x45, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x32, 0x01, 0x03,
    0x03, 0x00, 0x05, 0x00, 0x00, 0x3a, 0x98, 0x03, 0x00, 0x01, 0x00, 0x19,
    0x00, 0xb4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
}

local function expected_byte(offset)
    return status_head[offset + 1] or 0
end

local f = proto.fields
f.kind = ProtoField.string("ecudp.kind", "Kind")
f.tag = ProtoField.string("ecudp.tag", "Tag")
f.number = ProtoField.int32("ecudp.number", "Number", base.DEC)
f.number_hex = ProtoField.uint32("ecudp.number_hex", "Number (hex)", base.HEX)
f.length = ProtoField.uint32("ecudp.length", "Datagram length", base.DEC)
f.short = ProtoField.bool("ecudp.short", "Short request")
f.reply_ok = ProtoField.bool("ecudp.reply_ok", "Is the 256-byte status record")
f.first_difference = ProtoField.uint32("ecudp.first_difference", "First offset that differs", base.DEC)
f.expected = ProtoField.uint8("ecudp.expected", "Byte expected there", base.HEX)
f.signature = ProtoField.string("ecudp.reply.signature", "Signature")
f.byte = ProtoField.uint8("ecudp.reply.byte", "Byte", base.HEX)
f.padding_zero = ProtoField.bool("ecudp.reply.padding_zero", "Bytes 35 to 255 all 0")
f.captured = ProtoField.uint32("ecudp.captured", "Bytes captured (the rest are unknown)", base.DEC)

-- What Analyze > Expert Information, `tshark -z expert` and _ws.expert list.
local e = proto.experts
e.not_status_record = ProtoExpert.new("ecudp.not_status_record", "Reply is not the status record",
    expert.group.PROTOCOL, expert.severity.WARN)
e.short_request = ProtoExpert.new("ecudp.short_request", "Short request: fields past the end read as 0",
    expert.group.PROTOCOL, expert.severity.NOTE)

-- A byte as `cat -v` shows it, as the responder's summary line shows the tag
-- on a terminal: ^@ for NUL, ^[ for Esc, ^? for DEL, M- before bytes from 128.
local function visible(b)
    local s = ""
    if b >= 128 then
        s = "M-"
        b = b - 128
    end
    if b < 32 then
        return s .. "^" .. string.char(b + 64)
    elseif b == 127 then
        return s .. "^?"
    end
    return s .. string.char(b)
end

-- The range of bytes [offset, offset + size) that the datagram has, or nil.
local function present(tvb, offset, size)
    local len = tvb and tvb:len() or 0
    if offset >= len then
        return nil
    end
    return tvb(offset, math.min(size, len - offset))
end

-- The captured length, shown when the capture holds less than the datagram.
-- A line of text in the tree, over the range if there is one.
local function add_note(tree, range, text)
    if range then
        return tree:add(proto, range, text)
    end
    return tree:add(proto, text)
end

local function add_captured(tree, captured, length)
    if captured < length then
        tree:add(f.captured, captured):set_generated()
    end
end

local function dissect_request(tvb, pinfo, tree, length)
    local captured = tvb and tvb:len() or 0
    -- bytes[i] is nil where the datagram has a byte the capture does not.
    local bytes = {}
    for i = 0, request_fields_end - 1 do
        if i < captured then
            bytes[i] = tvb(i, 1):uint()
        elseif i >= length then
            bytes[i] = 0
        end
    end
    local tag_known = bytes[0] and bytes[1] and bytes[2]
    local tag = ""
    for i = 0, 2 do
        tag = tag .. (bytes[i] and visible(bytes[i]) or "?")
    end
    local number_known = bytes[93] and bytes[94] and bytes[95] and bytes[96]
    local unsigned, signed
    if number_known then
        unsigned = ((bytes[93] * 256 + bytes[94]) * 256 + bytes[95]) * 256 + bytes[96]
        signed = unsigned >= 2147483648 and unsigned - 4294967296 or unsigned
    end

    tree:add(f.kind, "request"):set_generated()
    local range = present(tvb, 0, 3)
    if not tag_known then
        add_note(tree, range, "Tag: " .. tag .. " (? = not captured)")
    elseif range then
        tree:add(f.tag, range, tag)
    else
        tree:add(f.tag, tag):set_generated()
    end
    range = present(tvb, number_offset, 4)
    if not number_known then
        add_note(tree, range, "Number: not captured")
    else
        local item
        if range then
            item = tree:add(f.number, range, signed)
            tree:add(f.number_hex, range, unsigned)
        else
            item = tree:add(f.number, signed)
            item:set_generated()
            tree:add(f.number_hex, unsigned):set_generated()
        end
        item:append_text(string.format(" (0x%08x)", unsigned))
    end
    tree:add(f.length, length):set_generated()
    add_captured(tree, captured, length)
    if length < request_fields_end then
        tree:add(f.short, true):set_text("short: fields past the end read as 0")
            :add_proto_expert_info(e.short_request,
                string.format("Short request (%d bytes): fields past the end read as 0", length))
    end

    pinfo.cols.info:set(string.format("Request %s %s", tag, number_known and string.format("%d", signed) or "?"))
    if length < request_fields_end and captured < length then
        pinfo.cols.info:append(string.format(" (short: %d bytes, captured %d)", length, captured))
    elseif length < request_fields_end then
        pinfo.cols.info:append(string.format(" (short: %d bytes)", length))
    elseif captured < length then
        pinfo.cols.info:append(string.format(" (captured %d of %d bytes)", captured, length))
    end
end

local function dissect_reply(tvb, pinfo, tree, length)
    local len = tvb and tvb:len() or 0
    local cut = len < length
    local difference = nil
    for i = 0, math.min(len, reply_size) - 1 do
        if tvb(i, 1):uint() ~= expected_byte(i) then
            difference = i
            break
        end
    end
    -- Past the captured bytes the first difference is unknown, though a
    -- length other than 256 still tells that there is one.
    if not difference and length ~= reply_size and not cut then
        difference = math.min(length, reply_size)
    end
    local unchecked = not difference and cut

    tree:add(f.kind, "reply"):set_generated()
    tree:add(f.length, length):set_generated()
    add_captured(tree, len, length)
    if not unchecked then
        tree:add(f.reply_ok, difference == nil):set_generated()
    elseif length ~= reply_size then
        tree:add(f.reply_ok, false):set_generated()
    else
        add_note(tree, nil, string.format("Is the 256-byte status record: unknown, %d bytes not captured",
            length - len)):set_generated()
    end
    if difference then
        local item = tree:add(f.first_difference, difference)
        item:set_generated()
        if difference < reply_size then
            tree:add(f.expected, expected_byte(difference)):set_generated()
        else
            item:append_text(" (past the status record's 256 bytes)")
        end
    end

    -- The record's fixed fields, each with the value it must have.
    local fixed = len > 0 and tree:add(proto, tvb(0, math.min(len, reply_size)), "Status record fields")
        or tree:add(proto, "Status record fields")
    local range = present(tvb, 0, 2)
    if range then
        fixed:add(f.signature, range)
    end
    for i = 2, #status_head - 1 do
        range = present(tvb, i, 1)
        if not range then
            break
        end
        local item = fixed:add(f.byte, range)
        item:prepend_text(string.format("Offset %d (0x%02x): ", i, i))
        if range:uint() ~= status_head[i + 1] then
            item:append_text(string.format(" (expected 0x%02x)", status_head[i + 1]))
        end
    end
    range = present(tvb, #status_head, reply_size - #status_head)
    if range then
        local zero = true
        for i = 0, range:len() - 1 do
            if range(i, 1):uint() ~= 0 then
                zero = false
                break
            end
        end
        if zero and cut and len < reply_size then
            add_note(fixed, range, "Bytes 35 to 255: not all captured, those captured are 0")
        else
            fixed:add(f.padding_zero, range, zero)
        end
    end

    -- Why it is not the status record, when that is known.
    local fault = nil
    if unchecked and length == reply_size then
        pinfo.cols.info:set(string.format("Status reply? (captured %d of 256 bytes, those match)", len))
    elseif unchecked then
        fault = "not 256 bytes"
    elseif difference == nil then
        pinfo.cols.info:set("Status reply (256 bytes, as expected)")
    elseif difference >= length and length < reply_size then
        fault = "shorter than 256 bytes"   -- nothing differs: the rest is missing
    elseif difference < reply_size then
        fault = string.format("offset %d differs, expected 0x%02x", difference, expected_byte(difference))
    else
        fault = "longer than 256 bytes"
    end
    if fault then
        pinfo.cols.info:set(string.format("Reply (%d bytes), not the status record: %s", length, fault))
        tree:add_proto_expert_info(e.not_status_record, "Reply is not the status record: " .. fault)
    end
    if cut and not (unchecked and length == reply_size) then
        pinfo.cols.info:append(string.format(" (captured %d of %d bytes)", len, length))
    end
end

local udp_ports = DissectorTable.get("udp.port")

-- Whether UDP hands the datagrams of this port to this dissector: the port
-- of the preference, or one given to it with Decode As.
local function ours(port)
    local handle = udp_ports:get_dissector(port)
    return handle ~= nil and tostring(handle) == proto.name
end

-- The device's port: the one UDP matched to this dissector (pinfo.match_uint;
-- Decode As sets it). A datagram that comes through the heuristic, the
-- conversation or the post-dissector is unmatched (match_uint still holds
-- what IP matched, 17): the port is the one UDP would have matched, a port
-- given with Decode As before the preference's, the lower of two first.
local function device_port(pinfo)
    local matched = pinfo.match_uint
    if matched ~= 0 and (matched == pinfo.dst_port or matched == pinfo.src_port) and ours(matched) then
        return matched
    end
    local low, high = math.min(pinfo.src_port, pinfo.dst_port), math.max(pinfo.src_port, pinfo.dst_port)
    for _, port in ipairs({low, high}) do
        if port ~= proto.prefs.port and ours(port) then
            return port
        end
    end
    return proto.prefs.port
end

-- A datagram to the device's port is a request, whatever its source port:
-- the responder treats it as one. Between two ends that both use the
-- device's port, the 256-byte datagram that begins with "EC" is the reply.
local function is_request(tvb, pinfo, length)
    local port = device_port(pinfo)
    if pinfo.dst_port ~= port then
        return false
    end
    if pinfo.src_port ~= port then
        return true
    end
    return not (length == reply_size and tvb and tvb:len() >= 2 and tvb(0, 2):string() == "EC")
end

-- tvb is nil for an empty datagram.
local function dissect(tvb, pinfo, tree, length)
    pinfo.cols.protocol:set("ECUDP")
    local subtree = tvb and tree:add(proto, tvb()) or tree:add(proto)
    if is_request(tvb, pinfo, length) then
        dissect_request(tvb, pinfo, subtree, length)
    else
        dissect_reply(tvb, pinfo, subtree, length)
    end
end

-- An empty tvb comes from the post-dissector, through this protocol's own
-- handle (which Wireshark does not call while the protocol is disabled).
-- The datagram's conversation (its two addresses and ports) becomes this
-- protocol's: UDP hands a conversation's datagrams to its dissector before
-- any port's, so the rest of the exchange stays here even when a dissector
-- of the controller's port would take it, and that dissector never gets
-- the chance to claim the device's later datagrams for itself.
function proto.dissector(tvb, pinfo, tree)
    local length = tvb:reported_len()
    if not pinfo.in_error_pkt then
        pinfo.conversation = proto
    end
    dissect(length > 0 and tvb or nil, pinfo, tree, length)
    return length
end

-- UDP tries the dissector of the lower port first, so the datagrams of a
-- controller bound to a port below the device's (syslog's 514, L2TP's 1701)
-- go to that port's dissector. This heuristic claims every datagram to or
-- from the device's port before that, where the user lets UDP try
-- heuristics first (udp.try_heuristic_first).
local function heuristic(tvb, pinfo, tree)
    if not (ours(pinfo.dst_port) or ours(pinfo.src_port)) then
        return false
    end
    proto.dissector(tvb, pinfo, tree)
    return true
end

local udp_length = Field.new("udp.length")
local udp_srcport = Field.new("udp.srcport")
local udp_dstport = Field.new("udp.dstport")
local icmp_type = Field.new("icmp.type")
local icmpv6_type = Field.new("icmpv6.type")

function empty.dissector(tvb, pinfo, tree)
    -- An ICMP error quotes the header of the datagram it answers; that
    -- datagram is not in this frame, and the frame stays ICMP.
    if icmp_type() or icmpv6_type() then
        return
    end
    local len, src, dst = udp_length(), udp_srcport(), udp_dstport()
    if len and src and dst and len.value == 8 and (ours(dst.value) or ours(src.value)) then
        Dissector.get("ecudp"):call(tvb(tvb:len(), 0):tvb(), pinfo, tree)
    end
end

-- A heuristic is registered once: the first copy's calls the last copy's.
loaded.heuristic = heuristic
if first_copy then
    register_postdissector(empty)
    proto:register_heuristic("udp", function(tvb, pinfo, tree)
        return loaded.heuristic(tvb, pinfo, tree)
    end)
end

local function register_port(port)
    if loaded.registered_port then
        udp_ports:remove(loaded.registered_port, proto)
    end
    udp_ports:add(port, proto)
    loaded.registered_port = port
end

function proto.prefs_changed()
    if proto.prefs.port ~= loaded.registered_port then
        register_port(proto.prefs.port)
    end
end

register_port(default_port)
